#pragma once

#include <cstdint>

#include "actuator/custody/setup_artifact.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The first step of exact-use custody: verifies the setup artifact and who sets the Mac up, makes a
// new Secure Enclave ML-KEM-768 unwrap key, records it as the pending exact-use state and answers
// its public key. The same artifact answers the same key again until its invitation expires; an
// expired pending state is replaced, its pins kept. "CorvaneExactUse" 44 (with the expiry) while
// another artifact's setup is pending, 6 for a malformed request or a custody that another
// artifact holds for good; the errors of the steps pass through. `controller` is the lifecycle
// client as pinned when it connected.
Json usePrepare(const Json& request, const process::ProcessPin& controller);

}  // namespace corvane
