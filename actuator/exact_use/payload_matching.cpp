/*
 * Reduces a core request to its path and body, then decides whether a delivery payload is exactly
 * what that request asked for. The path picks the comparison: run bundles are matched binding by
 * binding after both sides are normalised, everything else goes through the browser match on
 * action, evidence and page origin, with item checks where a stored item is opened. Whole JSON
 * values are compared by canonical bytes, single members through the text and integer readers.
 * Each check can only refuse, so a member that is missing or malformed where one is needed ends in
 * false or none.
 */
#include "actuator/exact_use/payload_matching.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "actuator/exact_use/exact_origin.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {

namespace {

inline constexpr std::string_view kCaptureAction = "capture_secret";
inline constexpr std::string_view kGeneratePasswordAction = "generate_password";

// Changes a to z only, so the result does not depend on the process locale.
std::string asciiUppercased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

bool isListOfObjects(const Json& value) {
    if (!value.is_array()) return false;
    for (const Json& element : value) {
        if (!element.is_object()) return false;
    }
    return true;
}

// The shared static keeps the returned reference valid after the call; a non-object reads as an
// object without members, so later lookups in it find nothing.
const Json& objectOrEmpty(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

// The normalised bindings of a list by name; none when one does not normalise or a name repeats.
std::optional<std::map<std::string, Json>> normalisedBindingsByName(const Json& list) {
    std::map<std::string, Json> byName;
    for (const Json& element : list) {
        std::optional<Json> binding = exactRunBinding(element);
        if (!binding) return std::nullopt;
        std::string name = (*binding)["binding_name"].get<std::string>();
        // emplace leaves the first entry in place and reports the repeat, so two bindings of one
        // name refuse the list instead of one silently hiding the other.
        if (!byName.emplace(std::move(name), std::move(*binding)).second) return std::nullopt;
    }
    return byName;
}

bool runBindingMatches(const Json& requested, const Json& delivered) {
    // Both sides come from exactRunBinding, which sets these four keys on each binding it returns;
    // the const operator[] relies on that, because it must not be used with an absent key.
    for (const char* key : {"item_id", "field_name", "env_var", "required"}) {
        if (requested[key] != delivered[key]) return false;
    }
    std::optional<std::int64_t> requestedRevision = intField(requested, "item_revision");
    std::optional<std::int64_t> deliveredRevision = intField(delivered, "item_revision");
    // Compares two optionals, so a delivery without a revision fails here. Requested 4 against
    // delivered 4 passes, against 5 or none fails; with no requested revision, delivered 3 passes
    // and 0 fails.
    if (requestedRevision) return deliveredRevision == requestedRevision;
    // A request that left the revision open is served only with a concrete revision.
    return deliveredRevision && *deliveredRevision > 0;
}

std::optional<std::string> requestedBrowserAction(std::string_view path, const Json& body) {
    std::string action = textField(body, "action");
    if (path == kBrowserCaptureActionPath) {
        // The path names the action; a body naming another one contradicts it.
        if (!action.empty() && action != kCaptureAction) return std::nullopt;
        return std::string(kCaptureAction);
    }
    // create_password is a second spelling of generate_password in requests. The delivery is
    // compared with the rewritten name, so a request for create_password matches a delivery of
    // generate_password and not one that repeats create_password.
    if (action == "create_password") action = kGeneratePasswordAction;
    if (action != "login" && action != kGeneratePasswordAction && action != "change_password") return std::nullopt;
    return action;
}

}  // namespace

std::optional<Json> exactUseRequestBinding(const Json& request) {
    if (!request.is_object()) return std::nullopt;
    if (asciiUppercased(textField(request, "method")) != "POST") return std::nullopt;
    std::string path = textField(request, "path");
    if (path != kBrowserPasswordActionPath && path != kBrowserCaptureActionPath && path != kRunBundleActionPath) {
        return std::nullopt;
    }
    const Json& body = memberOrNull(request, "json_body");
    if (!body.is_object()) return std::nullopt;
    // Keeps the path as textField returned it and the body whole, which is the form
    // exactUsePayloadMatchesRequest takes its two members from.
    return Json{{"path", path}, {"body", body}};
}

bool exactUsePayloadMatchesRequest(const Json& binding, const Json& payload) {
    const Json& body = memberOrNull(binding, "body");
    if (!body.is_object()) return false;
    std::string path = textField(binding, "path");
    if (path == kRunBundleActionPath) return exactRunPayloadMatches(body, payload);
    return exactBrowserPayloadMatches(path, body, payload);
}

bool exactRunPayloadMatches(const Json& body, const Json& payload) {
    if (textField(payload, "delivery_action") != kRunBundleDeliveryAction) return false;
    for (const char* key : {"delivery_target_id", "command"}) {
        std::string requested = textField(body, key);
        // An empty request text is refused first; otherwise a target or command missing on both
        // sides would compare as equal.
        if (requested.empty() || requested != textField(payload, key)) return false;
    }
    // An absent directory is compared as null: absent on both sides matches, while absent on one
    // side and an empty text on the other does not.
    if (!exactCanonicalEqual(memberOrNull(body, "working_directory"), memberOrNull(payload, "working_directory"))) {
        return false;
    }
    const Json& descriptor = memberOrNull(body, "command_descriptor");
    if (!descriptor.is_object() || !exactCanonicalEqual(descriptor, memberOrNull(payload, "command_descriptor"))) {
        return false;
    }
    const Json& requestedList = memberOrNull(body, "bindings");
    const Json& deliveredList = memberOrNull(payload, "env_bindings");
    if (!isListOfObjects(requestedList) || !isListOfObjects(deliveredList)) return false;
    // Equal sizes, together with unique names on both sides, let the loop below look in one
    // direction only: if each requested name is found, the delivery has no room for an extra
    // binding. Requested A, B matches delivered B, A; delivered A, B, C stops here.
    if (requestedList.empty() || requestedList.size() != deliveredList.size()) return false;
    auto requested = normalisedBindingsByName(requestedList);
    auto delivered = normalisedBindingsByName(deliveredList);
    if (!requested || !delivered) return false;
    for (const auto& [name, binding] : *requested) {
        auto match = delivered->find(name);
        if (match == delivered->end() || !runBindingMatches(binding, match->second)) return false;
    }
    return true;
}

bool exactBrowserPayloadMatches(std::string_view path, const Json& body, const Json& payload) {
    std::optional<std::string> action = requestedBrowserAction(path, body);
    if (textField(payload, "delivery_action") != kBrowserDeliveryAction) return false;
    if (!action || textField(payload, "browser_action") != *action) return false;
    const Json emptyEvidence = Json::object();
    // Absent evidence counts as an empty object, so absent matches {} on the other side. An
    // explicit null is kept as null and does not match {}.
    const Json& requestedEvidence = body.contains("field_evidence") ? body["field_evidence"] : emptyEvidence;
    const Json& deliveredEvidence = payload.contains("field_evidence") ? payload["field_evidence"] : emptyEvidence;
    if (!exactCanonicalEqual(requestedEvidence, deliveredEvidence)) return false;
    std::string requestedOrigin = exactBrowserOrigin(memberOrNull(body, "browser_context"));
    std::string deliveredOrigin = exactBrowserOrigin(memberOrNull(payload, "expected_context"));
    // The empty check has to come first: two contexts that both yield an empty origin would
    // otherwise pass as the same page.
    if (requestedOrigin.empty() || requestedOrigin != deliveredOrigin) return false;
    // Generating or capturing a value opens no stored item: origin and evidence are the whole match.
    if (*action == kGeneratePasswordAction || *action == kCaptureAction) return true;

    const Json& hint = objectOrEmpty(memberOrNull(body, "selection_hint"));
    std::string itemID = textField(hint, "item_id");
    // The hint only narrows the match. Without an item id or revision in it, the delivery's own
    // value is not compared here, and the site check at the end still ties the item to the page.
    if (!itemID.empty() && itemID != textField(payload, "item_id")) return false;
    if (std::optional<std::int64_t> revision = intField(hint, "item_revision")) {
        if (intField(payload, "item_revision") != revision) return false;
    }
    std::string fieldName = textField(body, "field_name");
    // A request that names no field means "password", so a delivery for another field is refused
    // unless the request named that field.
    if (fieldName.empty()) fieldName = "password";
    if (fieldName != textField(payload, "field_name")) return false;
    const Json& revisionPayload = memberOrNull(payload, "revision_payload");
    const Json& safeMetadata = memberOrNull(revisionPayload, "safe_metadata");
    if (!revisionPayload.is_object() || !safeMetadata.is_object()) return false;
    // The site is read from the delivered revision's metadata, not from the request. The origin
    // passed is the delivered one, already shown equal to the requested one.
    return exactSiteAllowsOrigin(memberOrNull(safeMetadata, "site"), deliveredOrigin);
}

std::optional<Json> exactRunBinding(const Json& binding) {
    if (!binding.is_object()) return std::nullopt;
    const Json& selector = objectOrEmpty(memberOrNull(binding, "selector"));
    // Item and field fall back by key: a selector naming them decides, even with an unusable value.
    auto selected = [&](const char* key) {
        // A selector with an empty item_id beside an element item_id of "a" selects the empty
        // text, and the binding is then refused by the loop below rather than falling back to "a".
        return selector.contains(key) ? textField(selector, key) : textField(binding, key);
    };
    Json normalised = {
        {"binding_name", textField(binding, "binding_name")},
        {"item_id", selected("item_id")},
        {"field_name", selected("field_name")},
        {"env_var", textField(binding, "env_var")},
    };
    // Runs while the object holds only the four texts. The boolean and the integer added further
    // down would make get_ref to a string throw, so they must stay after this loop.
    for (const auto& [key, value] : normalised.items()) {
        if (value.get_ref<const std::string&>().empty()) return std::nullopt;
    }
    const Json& required = memberOrNull(binding, "required");
    // Anything but a boolean counts as true, including an absent member or the text "false"; only
    // a real false makes the binding optional.
    normalised["required"] = required.is_boolean() ? required.get<bool>() : true;
    // The revision falls back by value: a selector revision that is no number leaves the element's.
    std::optional<std::int64_t> revision = intField(selector, "item_revision");
    if (!revision) revision = intField(binding, "item_revision");
    // The key is left out when neither place gives a revision, which is how runBindingMatches
    // recognises an open one.
    if (revision) normalised["item_revision"] = *revision;
    return normalised;
}

bool exactCanonicalEqual(const Json& a, const Json& b) {
    std::optional<Bytes> first = canonicalJSONDataOrNone(a);
    std::optional<Bytes> second = canonicalJSONDataOrNone(b);
    // Both must have a canonical form before the bytes are compared; two empty optionals would
    // otherwise be equal to each other.
    return first && second && *first == *second;
}

}  // namespace corvane
