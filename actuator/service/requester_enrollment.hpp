#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "actuator/runtime/runtime_measurement.hpp"
#include "platform/json/json.hpp"
#include "platform/process/pinned_process.hpp"
#include "platform/url/url_reference.hpp"

namespace corvane {

inline constexpr const char* kRequesterEnrollmentRoute = "/v1/bootstrap/requester-enrollments";
inline constexpr const char* kHostedTenantHeader = "X-Corvane-Tenant-ID";
// How long the core is asked to hold a status poll while the ceremony is pending.
inline constexpr std::int64_t kEnrollmentPollHoldMillis = 30000;
// The least time between two requests of one enrollment. The core normally holds a poll for up to
// kEnrollmentPollHoldMillis; one that answers "pending" at once must not turn the ten-minute wait
// into a hot loop against it.
inline constexpr std::int64_t kEnrollmentMinimumPollSpacingMillis = 1000;

// The core address a setup may talk to: https, or http to this machine's loopback names only, and
// never with a user name or password. Throws the generic lifecycle error otherwise.
UrlReference validatedRequesterSetupBaseURL(const std::string& text);

// What the enrollment calls outside itself; the service uses the real operations, tests may
// replace single members.
struct RequesterEnrollmentOperations {
    std::function<Json(const std::string& artifact, const process::ProcessPin& client, const Json& secretUnwrap)>
        preparePending;
    std::function<RequesterMeasuredRuntime()> measureRuntime;
    std::function<Json(const std::string& baseURL, const std::string& method, const std::string& path,
                       const Json& query, const std::optional<Json>& body,
                       const std::map<std::string, std::string>& headers)>
        http;
    std::function<Json(const Json& authorization)> verifyAuthorization;
    // Ends the setup of this artifact for good once the core ended its ceremony, so that it stops
    // holding the machine (abandonRequesterSetup); none does nothing.
    std::function<void(const std::string& artifact)> abandonSetup;
    // Whether the lifecycle client that asked has left: asked before each poll, so that a client
    // gone stops the wait instead of holding the setup queue for minutes; none never leaves.
    std::function<bool()> callerGone;
    static RequesterEnrollmentOperations system();
};

// The enroll step: prepares (or takes up again) the pending setup for the bootstrap, submits the
// signed claim to the core (or, past the ceremony's expiry, only collects a completed one), waits
// for the ceremony to complete, and checks the core's authorization against the pending record.
// Replies {authorized, status, machine_seed, requester_enrollment_authorization, vault_name}.
// Its own checks throw the generic lifecycle error; the errors of what it calls pass through. A
// ceremony the core ended abandons the setup; a failed preparation that burnt the artifact leaves
// no exact-use state of it pending; a client that left ends the wait at the next poll.
Json performRequesterEnrollment(const Json& request, const process::ProcessPin& observedLifecycleClient);
Json performRequesterEnrollment(const Json& request, const process::ProcessPin& observedLifecycleClient,
                                const RequesterEnrollmentOperations& operations);

}  // namespace corvane
