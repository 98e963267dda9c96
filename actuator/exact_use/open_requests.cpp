/*
 * Picks the open requests out of a delivery payload and reduces a single request to a flat record
 * of names and hashes. Two requests can then be compared by their records, which is how the
 * package opening finds out whether a request is among those the payload authorizes.
 */
#include "actuator/exact_use/open_requests.hpp"

#include <set>
#include <string>

#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

const std::set<std::string> kOpenRequestKeys{"package", "package_sha256", "revision_payload", "revision_proof",
                                              "revision_proof_hash", "binding_name", "exact_use_proof",
                                              "exact_use_proof_sha256", "vault_key_certificate",
                                              "vault_key_certificate_chain", "wrapped_vault_key"};

[[noreturn]] void refuseRequest() { throw exactUseError(CorvaneExactUseError::openRequestRefused); }

const Json& requireObject(const Json& value) {
    if (!value.is_object()) refuseRequest();
    return value;
}

}  // namespace

std::vector<std::reference_wrapper<const Json>> useExactOpenRequests(const Json& payload) {
    std::string action = useText(memberOrNull(payload, "delivery_action"));
    if (action == "browser_secret_runner") {
        std::string browserAction = useText(memberOrNull(payload, "browser_action"));
        // Another browser action opens nothing, which is an answer and not an error:
        // useAuthorizeBrowserAction needs the empty list to go on.
        if (browserAction != "login" && browserAction != "change_password") return {};
        return {requireObject(memberOrNull(payload, "authorized_open_request"))};
    }
    if (action != "run_bundle") refuseRequest();
    const Json& bindings = memberOrNull(payload, "env_bindings");
    if (!bindings.is_array()) refuseRequest();
    // Each entry must be an object before a request is looked up in it. An empty array passes and
    // yields an empty list.
    for (const Json& entry : bindings) requireObject(entry);
    std::vector<std::reference_wrapper<const Json>> requests;
    requests.reserve(bindings.size());
    for (const Json& entry : bindings) {
        requests.push_back(requireObject(memberOrNull(entry, "authorized_open_request")));
    }
    return requests;
}

Json useExactPackageUse(const Json& request) {
    // The key sets must be equal, so an extra key is refused like a missing one, and the lookups
    // by name below rely on each key being there.
    if (!request.is_object() || keysOf(request) != kOpenRequestKeys) refuseRequest();
    const Json& package = requireObject(request["package"]);
    const Json& aad = requireObject(memberOrNull(package, "aad"));
    const Json& wrappedItemKey = requireObject(memberOrNull(package, "wrapped_item_key"));
    const Json& revisionPayload = requireObject(request["revision_payload"]);
    const Json& revisionProof = requireObject(request["revision_proof"]);
    // Requests that differ only in the vault key certificate, its chain or the wrapped vault key
    // give equal records; useVerifyPackage checks those parts separately.
    return Json{{"binding_name", useText(request["binding_name"])},
                {"vault_id", useText(memberOrNull(revisionPayload, "vault_id"))},
                {"package_sha256", useSHA256(package)},
                {"package_id", useText(memberOrNull(package, "package_id"))},
                {"package_aad_sha256", useSHA256(aad)},
                {"item_id", useText(memberOrNull(package, "item_id"))},
                {"field_name", useText(memberOrNull(package, "field_name"))},
                {"revision_proof_sha256", useSHA256(revisionProof)},
                {"wrapped_item_key_sha256", useSHA256(wrappedItemKey)}};
}

}  // namespace corvane
