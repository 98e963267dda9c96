// The hello, the first message of a browser channel: the extension (through the browser worker)
// names the channel; the service checks the message against the connection, re-verifies that the
// same browser and extension still run, makes sure the approved browser profile exists, announces
// the channel to the core and registers it so that browser actions can be routed to it.

#include <algorithm>
#include <set>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/exact_use/payload_matching.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/failure_stage.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {
namespace {

// Hex digits of the install identity's digest: 128 bits name one machine and extension origin.
constexpr std::size_t kBrowserInstallIdentityDigits = 32;

const std::set<std::string>& helloKeys() {
    static const std::set<std::string> keys{"type", "browser_channel_id", "extension_version", "force_refresh"};
    return keys;
}

// The admission's exact-use binding, none when it cannot be built.
std::optional<Json> bindingOf(const RequesterBrowserExtensionAdmission& admission) {
    try {
        return admission.exactUseBinding();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Shape. platformCustodyAvailable stands for the system release the exact-use custody needs.
bool helloShapeAccepted(const Json& request, const std::optional<std::string>& origin,
                        const std::string& expectedOrigin) {
    const std::set<std::string> keys = keysOf(request);
    return secure_enclave::platformCustodyAvailable() && request.is_object() &&
           std::includes(helloKeys().begin(), helloKeys().end(), keys.begin(), keys.end()) &&
           trimText(memberOrNull(request, "type")) == "hello" && origin == expectedOrigin &&
           !trimText(memberOrNull(request, "browser_channel_id")).empty();
}

// The browser and extension are verified again now; the admission must still be the one the
// connection was accepted with. Asked a second time to tell a browser that can no longer be
// verified from one that is verified but is another. A service made without a gate has a browser
// that can never be verified again. Gives the check that failed, none when the admission holds.
std::optional<std::string_view> admissionRecheckFailure(const RequesterBrowserExtensionAdmission& admitted,
                                                        const RequesterBrowserExtensionAdmissionGate* gate) {
    const auto currentAdmission = [gate] { return gate ? gate->authorizeProtectedUse() : std::nullopt; };
    const std::optional<Json> admittedBinding = bindingOf(admitted);
    const std::optional<RequesterBrowserExtensionAdmission> current = currentAdmission();
    const std::optional<Json> currentBinding = current ? bindingOf(*current) : std::nullopt;
    if (!admittedBinding || !currentBinding || !exactCanonicalEqual(*currentBinding, *admittedBinding)) {
        return currentAdmission() ? "hello_admission_binding_mismatch" : "hello_admission_gate_declined";
    }
    return std::nullopt;
}

// The hello announced to the core: this machine and extension origin's install identity, the
// channel, and the browser, profile and extension behind it.
Json helloBody(const RequesterBrowserExtensionAdmission& admission, const Json& request, const std::string& origin,
               const std::string& channelID, const RequesterApprovedBrowserProfile& approved, const Json& lifecycle) {
    const std::string installIdentity =
        sha256Hex(trimText(memberOrNull(lifecycle, "seeded_machine_id")) + ":" + origin)
            .substr(0, kBrowserInstallIdentityDigits);
    return Json{{"browser_install_identity", installIdentity},
                {"browser_channel_id", channelID},
                {"browser_name", admission.browserName()},
                {"profile_label", approved.profileID},
                {"extension_id", admission.extensionID},
                {"extension_channel", admission.receiptChannel},
                {"extension_version", memberOrNull(request, "extension_version")},
                {"native_host_name", kRequesterBrowserNativeHostName}};
}

// The core no longer knows this companion: enroll again, and let the worker say hello once the
// enrollment is approved. The channel stays as it was. Gives the answer to the worker.
Json reenrollLostCompanion(CorvaneBrowserActuator& actuator, const RequesterApprovedBrowserProfile& approved,
                           const Json& lifecycle, const std::string& channelID) {
    corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted, "hello_server_lost_channel");
    try {
        const RequesterBrowserProfileIdentity identity = actuator.browserProfileIdentity();
        actuator.enrollApprovedBrowserProfile(approved.profileID, identity.workerSHA256, lifecycle);
    } catch (const std::exception&) {
        // Its reason was logged where it has one; the answer is the same either way.
    }
    return Json{{"authorized", false}, {"type", "hello_enrollment_required"}, {"browser_channel_id", channelID}};
}

}  // namespace

Json browserHelloRefusal(std::string_view check) {
    corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted, check);
    return Json{{"authorized", false},
                {"error", "browser hello was not authorized"},
                {"reason_code", std::string(rawValue(CorvaneFailureStage::browserNotAdmitted))}};
}

void CorvaneBrowserActuator::browserHello(const Json& request, RequesterBrowserReply reply) {
    const std::string expectedOrigin = "chrome-extension://" + admission_.extensionID + "/";
    const std::optional<std::string>& origin = peer_.browserOrigin;
    if (!helloShapeAccepted(request, origin, expectedOrigin)) {
        reply(browserHelloRefusal("hello_message_shape_rejected"));
        return;
    }
    const std::string channelID = trimText(memberOrNull(request, "browser_channel_id"));

    if (admission_.receiptChannel != "development" && admission_.receiptChannel != "release") {
        reply(browserHelloRefusal("hello_receipt_channel_rejected"));
        return;
    }
    if (std::optional<std::string_view> failed = admissionRecheckFailure(admission_, admissionGate_.get())) {
        reply(browserHelloRefusal(*failed));
        return;
    }

    std::string check = "hello_profile_enroll_failed";
    try {
        const RequesterApprovedBrowserProfile approved = ensureApprovedBrowserProfile();

        check = "hello_lifecycle_unavailable";
        const Json lifecycle = activeRequesterLifecycle();

        check = "hello_core_request_failed";
        const Json body = helloBody(admission_, request, *origin, channelID, approved, lifecycle);
        const Json answer = browserResult(browserCoreRequest("POST", kBrowserCompanionHelloPath, Json::object(), body));

        const Json& enrollmentRequired = memberOrNull(answer, "browser_companion_enrollment_required");
        if (enrollmentRequired.is_boolean() && enrollmentRequired.get<bool>()) {
            reply(reenrollLostCompanion(*this, approved, lifecycle, channelID));
            return;
        }

        // Taken first: a service not owned by a shared pointer cannot be registered, and then
        // nothing of the channel changes.
        std::shared_ptr<CorvaneBrowserActuator> self = shared_from_this();
        {
            std::lock_guard<std::mutex> guard(sessionLock_);
            identity_.browserChannelID = channelID;
            identity_.approvedBrowserProfileID = approved.profileID;
            identity_.approvedBrowserActorID = requesterActorId(approved.profile);
        }
        RequesterBrowserChannelRegistry::shared().registerChannel(std::move(self));
        const Json& ready = memberOrNull(answer, "browser_action_ready");
        reply(Json{{"authorized", true},
                   {"type", "hello_ack"},
                   {"browser_channel_id", channelID},
                   {"browser_action_ready", answer.contains("browser_action_ready") ? ready : Json(false)}});
    } catch (const std::exception&) {
        reply(browserHelloRefusal(check));
    }
}

}  // namespace corvane
