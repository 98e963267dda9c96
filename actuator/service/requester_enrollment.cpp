/*
 * Carries one enrollment request from its raw JSON to an authorization checked against the pending
 * setup. The request is validated first, then the pending setup is prepared and compared with the
 * request and the measured runtime, and only then is the core contacted. The first answer feeds a
 * polling loop, whose last answer must be completed and well formed before it is verified and
 * returned. Calls to the outside go through the operations object, and the checks made here all
 * fail with the same generic error, so details appear only in diagnostics.
 */
#include "actuator/service/requester_enrollment.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include "actuator/core_channel/core_url.hpp"
#include "actuator/core_channel/http_json.hpp"
#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/custody/interrupted_setup.hpp"
#include "actuator/custody/pending_lifecycle_preparation.hpp"
#include "actuator/custody/setup_promotion.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/foundation/setup_fault_point.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "common/failure_stage.hpp"
#include "platform/clock/clock.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {
namespace {

// The request's keys must equal this set exactly: a missing member is refused just like an unknown
// one.
const std::set<std::string>& enrollRequestKeys() {
    static const std::set<std::string> keys{"authorization_artifact", "base_url", "setup_code", "hosted_tenant_id",
                                            "secret_unwrap"};
    return keys;
}

// "completed" is not listed because it ends the wait with success. Any other status, such as
// "pending" or an empty one, keeps the polling going.
bool endsEnrollment(const std::string& status) {
    return status == "denied" || status == "expired" || status == "failed";
}

// Blocks until the steady clock reaches `deadline`: nothing wakes it earlier.
void pauseUntil(std::int64_t steadyDeadline) {
    // The mutex and condition variable are local, so no other thread can signal them, and the
    // predicate stays false so that a spurious wakeup does not end the pause early.
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock<std::mutex> held(lock);
    waitUntilDeadline(held, never, steadyDeadline, [] { return false; });
}

// Turns "[::1]" into "::1" so that an IPv6 host can be compared with the plain loopback name. The
// length test also keeps front() and back() away from an empty string.
std::string hostWithoutBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The enrollment request's members, trimmed, the setup code in upper case.
struct EnrollmentRequest {
    std::string artifact;
    std::string baseURLText;
    std::string setupCode;
    // May be empty. No tenant header is sent then, but the pending setup's tenant must be empty
    // too.
    std::string tenant;
    Json secretUnwrap;
};

EnrollmentRequest parsedEnrollmentRequest(const Json& request) {
    if (!request.is_object() || keysOf(request) != enrollRequestKeys()) throw requesterLifecycleAuthenticationError();
    EnrollmentRequest parsed;
    parsed.artifact = trimText(memberOrNull(request, "authorization_artifact"));
    parsed.baseURLText = trimText(memberOrNull(request, "base_url"));
    // Called only for its refusal; the parsed address is dropped and the text is kept. Doing it
    // here means a bad address is refused before any pending setup is prepared.
    validatedRequesterSetupBaseURL(parsed.baseURLText);
    parsed.setupCode = text::uppercased(trimText(memberOrNull(request, "setup_code")));
    parsed.tenant = trimText(memberOrNull(request, "hosted_tenant_id"));
    if (parsed.artifact.empty() || parsed.setupCode.empty()) throw requesterLifecycleAuthenticationError();
    const Json& secretUnwrap = memberOrNull(request, "secret_unwrap");
    // A value that is not an object is replaced by an empty one instead of being refused, so the
    // preparation is always handed an object.
    parsed.secretUnwrap = secretUnwrap.is_object() ? secretUnwrap : Json::object();
    return parsed;
}

// The pending setup is for the core and tenant the request names, and holds its claim.
void requirePendingForRequest(const EnrollmentRequest& parsed, const Json& pending) {
    // Slashes at either end do not count, so an address with a trailing slash matches the same one
    // without it. The rest is compared as text.
    if (withoutSlashesAround(parsed.baseURLText) !=
        withoutSlashesAround(trimText(memberOrNull(pending, "core_base_url")))) {
        throw requesterLifecycleAuthenticationError();
    }
    if (trimText(memberOrNull(pending, "tenant_id")) != parsed.tenant) throw requesterLifecycleAuthenticationError();
    if (!memberOrNull(pending, "requester_claim").is_object()) throw requesterLifecycleAuthenticationError();
}

// The runtime measured now is the one the pending claim was made for.
void requireRuntimeAsPending(const RequesterMeasuredRuntime& measured, const Json& pending) {
    // A difference in any one of the three values refuses the request. This runs before the claim
    // is submitted, so a claim made for one runtime is not sent with the receipt of another.
    if (measured.runtimeDigest != trimText(memberOrNull(pending, "requester_runtime_digest")) ||
        measured.runtimeManifestSHA256 != trimText(memberOrNull(pending, "requester_runtime_manifest_sha256")) ||
        measured.releaseSequence != intField(pending, "requester_runtime_release_sequence")) {
        throw requesterLifecycleAuthenticationError();
    }
}

// A client that left is told nothing more: the wait ends before the next poll is sent.
void requireCallerStays(const RequesterEnrollmentOperations& operations) {
    // Without a callerGone operation the caller counts as still there.
    if (!operations.callerGone || !operations.callerGone()) return;
    corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized, "setup_enroll_client_gone");
    throw requesterLifecycleAuthenticationError();
}

// The core ended the ceremony: the setup can never complete, so it stops holding the machine.
[[noreturn]] void ceremonyEnded(const RequesterEnrollmentOperations& operations, const std::string& artifact) {
    // Abandoning is a best effort: whether it succeeds, fails or is not provided, the caller gets
    // the same generic error, and a failure is only written to the diagnostics.
    if (operations.abandonSetup) {
        try {
            operations.abandonSetup(artifact);
        } catch (const CorvaneError& error) {
            // The setup then lets go when its invitation expires.
            corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized,
                              "setup_enroll_abandon_" + error.domain() + "#" + std::to_string(error.code()));
        } catch (...) {
            corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized, "setup_enroll_abandon_CorvaneUnexpected#0");
        }
    }
    throw requesterLifecycleAuthenticationError();
}

// Polls the ceremony until it is completed, ends, or outlives the longest a setup may be pending.
// The spacing is counted from the end of each request, so two requests never start closer together
// than the minimum, however long the one before took to be sent. The time is looked at again after
// the pause, so no request goes out once the wait has ended.
Json polledUntilSettled(const RequesterEnrollmentOperations& operations, const std::string& artifact,
                        const std::string& baseURLText, const std::string& statusPath, const HTTPHeaders& headers,
                        Json answer) {
    // The request that produced the first answer has just ended, so its spacing starts here. With
    // the 1000 ms minimum, a poll ending at steady time 5000 lets the next one start at 6000.
    // Spacing uses the steady clock, while the overall deadline below uses the wall clock.
    std::int64_t nextRequestAllowed = steadyDeadlineAfterMilliseconds(kEnrollmentMinimumPollSpacingMillis);
    std::int64_t deadline = currentClock().wallMilliseconds() + setupLifecyclePendingMaxAgeMillis;
    while (currentClock().wallMilliseconds() < deadline) {
        // The answer in hand is judged before anything is sent, so one that is already completed,
        // as on the expired path, causes no further request.
        std::string status = trimText(memberOrNull(answer, "status"));
        if (status == "completed") break;
        if (endsEnrollment(status)) ceremonyEnded(operations, artifact);
        pauseUntil(nextRequestAllowed);
        if (currentClock().wallMilliseconds() >= deadline) break;
        requireCallerStays(operations);
        answer = operations.http(baseURLText, "GET", statusPath, Json{{"timeout_ms", kEnrollmentPollHoldMillis}},
                                 std::nullopt, headers);
        nextRequestAllowed = steadyDeadlineAfterMilliseconds(kEnrollmentMinimumPollSpacingMillis);
    }
    // After a timeout this is simply the last answer, possibly still pending, so the caller must
    // check the status again.
    return answer;
}

}  // namespace

UrlReference validatedRequesterSetupBaseURL(const std::string& text) {
    std::optional<UrlReference> url = parseUrlReference(text);
    if (!url || url->scheme.empty() || !url->host || url->host->empty()) throw requesterLifecycleAuthenticationError();
    if (url->userInformation) throw requesterLifecycleAuthenticationError();
    std::string scheme = text::lowercased(url->scheme);
    std::string host = text::lowercased(hostWithoutBrackets(*url->host));
    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
    // Plain http to "localhost" passes, http to any other host is refused, and a scheme other than
    // these two is refused even for loopback.
    if (scheme != "https" && !(scheme == "http" && loopback)) throw requesterLifecycleAuthenticationError();
    return *url;
}

// Leaves callerGone unset, so a service that wants a departed client to stop the wait must set it
// on the returned object.
RequesterEnrollmentOperations RequesterEnrollmentOperations::system() {
    RequesterEnrollmentOperations operations;
    operations.preparePending = [](const std::string& artifact, const process::ProcessPin& client, const Json& unwrap) {
        try {
            return preparePendingRequesterLifecycle(artifact, client, unwrap);
        } catch (...) {
            // A preparation that failed after its key existed burnt the artifact: the exact-use
            // state prepared for it can never be finished and stops holding the machine.
            settleLapsedRequesterSetup();
            throw;
        }
    };
    operations.measureRuntime = [] { return requesterRuntimeMeasuredBrowserToolchain(); };
    operations.http = [](const std::string& baseURL, const std::string& method, const std::string& path,
                         const Json& query, const std::optional<Json>& body, const HTTPHeaders& headers) {
        return requesterRuntimeHTTPJSON(baseURL, method, path, query, body, headers);
    };
    operations.verifyAuthorization = [](const Json& authorization) {
        return verifyPendingSetupAuthorization(authorization);
    };
    operations.abandonSetup = [](const std::string& artifact) {
        // An artifact that yields no digest names no setup, so nothing is abandoned.
        if (std::optional<std::string> digest = corvaneEnrollmentArtifactDigest(artifact)) abandonRequesterSetup(*digest);
    };
    return operations;
}

Json performRequesterEnrollment(const Json& request, const process::ProcessPin& observedLifecycleClient) {
    return performRequesterEnrollment(request, observedLifecycleClient, RequesterEnrollmentOperations::system());
}

Json performRequesterEnrollment(const Json& request, const process::ProcessPin& observedLifecycleClient,
                                const RequesterEnrollmentOperations& operations) {
    const EnrollmentRequest parsed = parsedEnrollmentRequest(request);
    Json pending = operations.preparePending(parsed.artifact, observedLifecycleClient, parsed.secretUnwrap);
    requirePendingForRequest(parsed, pending);
    const RequesterMeasuredRuntime measured = operations.measureRuntime();
    requireRuntimeAsPending(measured, pending);
    HTTPHeaders headers;
    if (!parsed.tenant.empty()) headers[kHostedTenantHeader] = parsed.tenant;

    // The nonce comes from the pending setup and not from the core's answer, so every poll asks
    // about the ceremony this machine prepared.
    std::string statusPath =
        std::string(kRequesterEnrollmentRoute) + "/" + trimText(memberOrNull(pending, "ceremony_nonce"));
    // A missing expiry becomes 0, which the clock has long passed, so such a setup can only
    // collect a finished ceremony and never submits its claim.
    std::int64_t expiry = intField(pending, "expires_at_epoch_ms").value_or(0);
    Json answer;
    if (currentClock().wallMilliseconds() >= expiry) {
        // An expired ceremony is only ever collected, never waited for.
        answer = operations.http(parsed.baseURLText, "GET", statusPath, Json{{"timeout_ms", 0}}, std::nullopt, headers);
        std::string status = trimText(memberOrNull(answer, "status"));
        if (endsEnrollment(status)) ceremonyEnded(operations, parsed.artifact);
        // A ceremony still pending after its expiry is refused here; falling through would start
        // the long wait below.
        if (status != "completed") throw requesterLifecycleAuthenticationError();
    } else {
        Json body{{"setup_code", parsed.setupCode},
                  {"requester_claim", memberOrNull(pending, "requester_claim")},
                  {"requester_runtime_receipt", measured.receiptBase64}};
        // The answer to the submission is read like that of a poll, so a core that completes at
        // once needs no polling.
        answer = operations.http(parsed.baseURLText, "POST", kRequesterEnrollmentRoute, Json::object(), body, headers);
    }
    setupStepFaultPoint("enroll");
    answer = polledUntilSettled(operations, parsed.artifact, parsed.baseURLText, statusPath, headers, std::move(answer));

    // This and the references taken below point into `answer`, which must stay alive and unchanged
    // until the reply is built.
    const Json& result = memberOrNull(answer, "result");
    // Also catches a wait that ran out, since the loop then returns an answer that is not
    // completed.
    if (trimText(memberOrNull(answer, "status")) != "completed" || !result.is_object()) {
        throw requesterLifecycleAuthenticationError();
    }
    const Json& authorization = memberOrNull(result, "requester_enrollment_authorization");
    const Json& seed = memberOrNull(result, "machine_seed");
    if (!authorization.is_object() || !seed.is_object() || trimText(memberOrNull(seed, "machine_seed_id")).empty()) {
        throw requesterLifecycleAuthenticationError();
    }
    // Must run before the reply is built, because the reply says authorized. The returned value is
    // ignored, so only an exception can refuse the authorization.
    operations.verifyAuthorization(authorization);
    // Authorized here does not mean the setup is finished: the status tells the caller that
    // activation is still to come. The vault name is not checked and is null when the core left it
    // out.
    return Json{{"authorized", true},
                {"status", "exact_use_activation_required"},
                {"machine_seed", seed},
                {"requester_enrollment_authorization", authorization},
                {"vault_name", memberOrNull(result, "vault_name")}};
}

}  // namespace corvane
