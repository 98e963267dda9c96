/*
 * Judges a controller executable by its signature: the path is resolved, its signing identity is
 * read as JSON, and that record is tested field by field. Whatever is missing or throws on the way
 * from the path counts as untrusted.
 */
#include "actuator/runtime/controller_trust.hpp"

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"

namespace corvane {

bool requesterControllerCodeSignatureIsTrusted(const std::string& path) {
    try {
        const std::string canonical = resolvedFilePath(path);
        if (canonical.empty()) {
            return false;
        }
        const auto identity = signingIdentity(canonical);
        return identity && requesterControllerSigningIdentityIsTrusted(*identity);
    } catch (...) {
        return false;
    }
}

bool requesterControllerSigningIdentityIsTrusted(const Json& identity) {
    if (!identity.is_object()) {
        return false;
    }
    const auto verified = identity.find("verified");
    // The type is tested before the value is read, so a "verified" holding the text "true" is
    // refused rather than converted.
    if (verified == identity.end() || !verified->is_boolean() || !verified->get<bool>()) {
        return false;
    }
    const std::string identifier = textField(identity, "identifier");
    if (identifier != requesterControllerReleaseIdentifier && identifier != requesterControllerDevelopmentIdentifier) {
        return false;
    }
    if (textField(identity, "team_identifier") != corvaneRequesterTeamIdentifier) {
        return false;
    }
    // Passes on the identifier matched above, so the requirement is compared with that one, not
    // with either accepted name.
    return designatedRequirementNamesIdentifierAndAnchor(textField(identity, "designated_requirement"), identifier);
}

}  // namespace corvane
