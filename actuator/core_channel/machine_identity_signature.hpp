#pragma once

#include "platform/bytes.hpp"

namespace corvane {

// Signs the message with the machine identity key (ML-DSA-65 in the enclave), restored from custody
// without an authentication context; the restored key and its representation are dropped (and the
// representation wiped) before this returns. The custody error (the generic lifecycle error for a
// record that is neither "setup_pending" nor "active") and the enclave's errors pass through.
Bytes requesterMachineIdentitySignature(const Bytes& message);

}  // namespace corvane
