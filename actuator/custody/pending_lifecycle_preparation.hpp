#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "platform/json/json.hpp"
#include "platform/process/pinned_process.hpp"

namespace corvane {

// Where a preparation takes the verified setup artifact and the measured runtime from.
struct RequesterPendingSetupSources {
    // Verifies the artifact and who is setting the Mac up (starting the Mac-admin ancestor search
    // at the pinned lifecycle client); returns the bootstrap. Its errors pass through the
    // preparation.
    std::function<CorvaneRequesterEnrollmentBootstrap(const std::string& artifact,
                                                      const process::ProcessPin& lifecycleClient)>
        verifyArtifact;
    // Measures the running distribution; the pending record pins what it answers.
    std::function<RequesterMeasuredRuntime()> measureRuntime;
};

// The setup artifact check and the start-up self-check of the running build.
RequesterPendingSetupSources requesterPendingSetupSources();

// Starts the lifecycle half of custody setup: answers a pending setup of the same artifact and
// unwrap key again, refuses one that is live or burnt, rolls back an expired one, and otherwise
// creates the machine identity key, signs the enrollment claim and stores the 29-key pending
// record. A failure once the key exists leaves no key of this call's and a vacant record that
// burns the artifact until the invitation's expiry.
Json preparePendingRequesterLifecycle(const std::string& authorizationArtifact,
                                      const process::ProcessPin& observedLifecycleClient, const Json& secretUnwrap);
Json preparePendingRequesterLifecycle(const std::string& authorizationArtifact,
                                      const process::ProcessPin& observedLifecycleClient, const Json& secretUnwrap,
                                      const RequesterPendingSetupSources& sources);

}  // namespace corvane
