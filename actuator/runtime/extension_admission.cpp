/*
 * Turns one admission into the JSON that grants and approvals are compared by, and runs the
 * admission check again whenever an answer is needed. authorizationScope is the base:
 * stableApprovalScope filters it down, while exactUseBinding wraps it with the process and a
 * digest. The gate and the requirement both reach the check through admitNow and keep no earlier
 * result, so a browser admitted once can still be refused on the next call.
 */
#include "actuator/runtime/extension_admission.hpp"

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/extension_observation.hpp"
#include "platform/corvane_error.hpp"

namespace corvane {
namespace {

// An empty function and an exception derived from std::exception both give none, so callers have a
// single refusal to handle.
std::optional<RequesterBrowserExtensionAdmission> admitNow(const RequesterBrowserAdmissionCheck& verify) {
    try {
        return verify ? verify() : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string RequesterBrowserExtensionAdmission::browserName() const {
    if (browserIdentifier == "com.google.Chrome.forTesting") return "Chrome for Testing";
    if (browserIdentifier == "org.chromium.Chromium") return "Chromium";
    if (browserIdentifier == "com.google.Chrome.beta") return "Google Chrome Beta";
    if (browserIdentifier == "com.google.Chrome.canary") return "Google Chrome Canary";
    // Any identifier not listed above ends here, so the name is a label and no evidence of which
    // browser it is.
    return "Google Chrome";
}

Json RequesterBrowserExtensionAdmission::authorizationScope() const {
    Json scope{
        {"authority_kind", authorityKind},
        {"browser_identifier", browserIdentifier},
        {"browser_team_identifier", browserTeamIdentifier},
        {"browser_executable_realpath", browserExecutableRealPath},
        {"browser_executable_sha256", browserExecutableSHA256},
        {"extension_id", extensionID},
        {"extension_root", extensionRoot},
        {"extension_tree_sha256", extensionTreeSHA256},
        {"extension_manifest_sha256", extensionManifestSHA256},
        {"receipt_channel", receiptChannel},
    };
    if (authorityKind == kRequesterAuthorityController) {
        // An unset directory leaves its key out instead of storing null.
        if (explicitUserDataDirectory) scope["explicit_user_data_directory"] = *explicitUserDataDirectory;
        if (explicitProfileDirectory) scope["explicit_profile_directory"] = *explicitProfileDirectory;
    }
    return scope;
}

Json RequesterBrowserExtensionAdmission::stableApprovalScope() const { return stableScope(authorizationScope()); }

Json RequesterBrowserExtensionAdmission::exactUseBinding() const {
    Json binding{
        {"type", kRequesterBrowserExtensionAdmissionType},
        {"version", 1},
        {"browser_pid", browserPID},
        {"browser_start_epoch_nanoseconds", browserStartEpochNanoseconds},
        {"artifact_scope", authorizationScope()},
    };
    // The right side is evaluated first, so the digest covers the five members above and not
    // itself; whoever recomputes it must take admission_digest out beforehand.
    binding["admission_digest"] = sha256Hex(requesterBrowserCanonicalJSONData(binding));
    return binding;
}

const std::set<std::string>& RequesterBrowserExtensionAdmission::identityScopeKeys() {
    static const std::set<std::string> keys{"authority_kind", "browser_identifier", "browser_team_identifier",
                                            "extension_id", "extension_root"};
    return keys;
}

// These keep the executable and the launch directories in a controller's stable scope, so a new
// executable digest makes a different scope.
const std::set<std::string>& RequesterBrowserExtensionAdmission::controllerIdentityScopeKeys() {
    static const std::set<std::string> keys{"browser_executable_realpath", "browser_executable_sha256",
                                            "explicit_user_data_directory", "explicit_profile_directory"};
    return keys;
}

Json RequesterBrowserExtensionAdmission::stableScope(const Json& scope) {
    Json stable = Json::object();
    if (!scope.is_object()) return stable;
    auto kind = scope.find("authority_kind");
    // With both directories set, a controller scope shrinks from twelve members to nine; another
    // kind goes from ten to five.
    const bool controller = kind != scope.end() && kind->is_string() && *kind == kRequesterAuthorityController;
    for (auto it = scope.begin(); it != scope.end(); ++it) {
        if (identityScopeKeys().contains(it.key()) ||
            (controller && controllerIdentityScopeKeys().contains(it.key()))) {
            stable[it.key()] = it.value();
        }
    }
    return stable;
}

std::optional<RequesterBrowserExtensionAdmission> RequesterBrowserExtensionAdmissionGate::authorizeConnection() const {
    return admitNow(verify_);
}

std::optional<RequesterBrowserExtensionAdmission> RequesterBrowserExtensionAdmissionGate::authorizeProtectedUse() const {
    return admitNow(verify_);
}

bool RequesterBrowserAdmissionRequirement::verifyCurrent(const Json& binding) const {
    std::optional<RequesterBrowserExtensionAdmission> current = admitNow(verify_);
    if (!current) return false;
    std::optional<Bytes> expected = canonicalJSONDataOrNone(expectedBinding_);
    std::optional<Bytes> presented = canonicalJSONDataOrNone(binding);
    if (!expected || !presented || *presented != *expected) return false;
    // A browser restarted under the same process id still fails here, since its new start time
    // changes the binding.
    std::optional<Bytes> now = canonicalJSONDataOrNone(current->exactUseBinding());
    return now && *now == *expected;
}

}  // namespace corvane
