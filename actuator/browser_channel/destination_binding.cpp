/*
 * Holds an observed form against a caller's hint, and turns a chosen form into a destination that
 * can be compared with an observation again. The hint side runs a fixed series of checks and
 * returns the first code that applies; a set of such codes can then be reduced to the one to
 * report. The destination side copies and compares the same list of binding fields, so a change to
 * that list moves both together. Nothing is kept between calls.
 */
#include "actuator/browser_channel/destination_binding.hpp"

#include <algorithm>
#include <array>

#include "actuator/exact_use/exact_origin.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/text/unicode_text.hpp"
#include "platform/url/url_reference.hpp"

namespace corvane {

namespace {

// The action the form must offer; none when the request names no form action.
std::optional<std::string_view> normalizedAction(std::string_view requestedAction) {
    // Both password-making requests are looked up under one name in the form's list. The other two
    // come back as a view of the caller's text, which must outlive the result.
    if (requestedAction == "create_password" || requestedAction == "generate_password") return "generate_password";
    if (requestedAction == "login" || requestedAction == "change_password") return requestedAction;
    return std::nullopt;
}

// Missing knowledge counts as eligible: only a list that holds some text, none of it the action,
// rules a form out. For "login", [] and [7] pass while ["generate_password"] does not.
bool actionEligible(const Json& observation, std::string_view action) {
    const Json& summary = memberOrNull(observation, "field_summary");
    if (!summary.is_object()) return true;
    const Json& eligible = memberOrNull(summary, "eligibleActions");
    if (!eligible.is_array()) return true;
    bool anyNamed = false;
    for (const Json& element : eligible) {
        if (!element.is_string()) continue;
        anyNamed = true;
        if (element.get_ref<const std::string&>() == action) return true;
    }
    return !anyNamed;
}

constexpr std::array<std::string_view, 3> kIdFields{"tab_id", "window_id", "frame_id"};

bool idsMatch(const Json& observation, const Json& hint) {
    for (std::string_view field : kIdFields) {
        std::optional<std::int64_t> wanted = intField(hint, field);
        // An id the hint leaves out constrains nothing, but one it states must be observed: a hint
        // with tab_id 7 fails against a form without a tab_id.
        if (wanted && intField(observation, field) != wanted) return false;
    }
    return true;
}

bool namesAnyId(const Json& hint) {
    return std::any_of(kIdFields.begin(), kIdFields.end(),
                       [&hint](std::string_view field) { return intField(hint, field).has_value(); });
}

std::string observedOrigin(const Json& observation) {
    std::string origin = exactOrigin(memberOrNull(observation, "top_level_origin"));
    return origin.empty() ? exactOrigin(memberOrNull(observation, "page_url")) : origin;
}

// Unlike the eligible actions, silence here means no: without a summary holding a boolean true
// there is no candidate.
bool hasLoginCandidate(const Json& observation) {
    const Json& summary = memberOrNull(observation, "field_summary");
    if (!summary.is_object()) return false;
    const Json& candidate = memberOrNull(summary, "loginCandidateAvailable");
    return candidate.is_boolean() && candidate.get<bool>();
}

bool isTargeted(const Json& hint) {
    return !trimText(memberOrNull(hint, "form_fingerprint")).empty() || intField(hint, "tab_id").has_value();
}

// The field as written by the platform writer with sorted keys and no other option; empty when it
// cannot be written.
std::string writtenField(std::string_view field, const Json& value) {
    // An exception becomes the empty text, which the comparison of bindings counts as a
    // disagreement.
    try {
        return sortedKeysJSONText(Json{{std::string(field), value}});
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string requesterBrowserCanonicalURL(const Json& value) {
    if (!value.is_string()) return "";
    std::optional<UrlReference> reference = parseUrlReference(trimText(value));
    if (!reference || reference->scheme.empty() || !reference->host) return "";
    std::optional<std::string> path = percentDecoded(reference->path);
    std::optional<std::string> query;
    if (reference->query) {
        query = percentDecoded(*reference->query);
        if (!query) return "";
    }
    if (!path) return "";
    // The reader takes ASCII only, so this is ASCII lower-casing.
    std::string url = text::lowercased(reference->scheme) + "://" + text::lowercased(*reference->host);
    // A stated default port and an omitted one give different texts, so two addresses match only
    // when both state it or neither does.
    if (reference->port) url += ":" + std::to_string(*reference->port);
    url += path->empty() ? "/" : *path;
    if (query) url += "?" + *query;
    return url;
}

std::optional<std::string> requesterBrowserHintExclusion(const Json& observation, const Json& hint,
                                                         bool requiresLoginCandidate,
                                                         std::string_view requestedAction) {
    // A request with no recognised action skips the eligibility check altogether.
    if (std::optional<std::string_view> action = normalizedAction(requestedAction)) {
        if (!actionEligible(observation, *action)) return "hint_action_not_eligible";
    }
    std::string hintChannel = trimText(memberOrNull(hint, "browser_channel_id"));
    if (!hintChannel.empty() && hintChannel != trimText(memberOrNull(observation, "browser_channel_id"))) {
        return "hint_channel_mismatch";
    }
    if (!idsMatch(observation, hint)) return "hint_frame_ids_mismatch";
    std::string formFingerprint = trimText(memberOrNull(hint, "form_fingerprint"));
    if (!formFingerprint.empty() && formFingerprint != trimText(memberOrNull(observation, "form_session_id"))) {
        return "hint_form_mismatch";
    }
    std::string hintOrigin = exactBrowserOrigin(hint);
    if (!hintOrigin.empty() && hintOrigin != observedOrigin(observation)) return "hint_origin_mismatch";
    std::string hintURL = requesterBrowserCanonicalURL(memberOrNull(hint, "current_url"));
    if (!hintURL.empty()) {
        // The address is held against the form's own frame, while the origin above is held against
        // the top-level page; for an embedded form the two can differ.
        if (hintURL != requesterBrowserCanonicalURL(memberOrNull(observation, "frame_url"))) return "hint_url_mismatch";
    } else if (hintOrigin.empty() && formFingerprint.empty() && !namesAnyId(hint)) {
        return "hint_no_site_intent";
    }
    // Checked last, so this code means that everything else in the hint fitted the form.
    if (requiresLoginCandidate && !hasLoginCandidate(observation)) return "hint_no_login_candidate";
    return std::nullopt;
}

bool requesterBrowserExclusionSpeaksForCaller(std::string_view exclusion, const Json& hint) {
    if (exclusion == "hint_no_login_candidate") return isTargeted(hint) || !exactBrowserOrigin(hint).empty();
    if (exclusion == "hint_origin_mismatch" || exclusion == "hint_url_mismatch") return isTargeted(hint);
    return false;
}

std::string requesterBrowserPrimaryExclusion(const std::set<std::string>& exclusions, const Json& hint) {
    // Runs from the nearest miss to the farthest, the reverse of the check order: a form without a
    // login candidate had passed the address checks, and one with a differing URL had passed the
    // origin check.
    for (std::string_view code : {"hint_no_login_candidate", "hint_url_mismatch", "hint_origin_mismatch"}) {
        if (exclusions.contains(std::string(code)) && requesterBrowserExclusionSpeaksForCaller(code, hint)) {
            return std::string(code);
        }
    }
    return "";
}

std::optional<Json> requesterBrowserSignedDestination(const Json& observation) {
    if (!observation.is_object()) return std::nullopt;
    Json destination{{"target_kind", "browser_profile"}};
    for (std::string_view field : requesterBrowserDestinationBindingFields) {
        const Json& value = memberOrNull(observation, field);
        // One unusable field refuses the whole destination. Only null and blank text count as
        // unusable, so 0 and false are kept; text is copied as observed, not trimmed.
        if (value.is_null() || (value.is_string() && trimText(value).empty())) return std::nullopt;
        destination[std::string(field)] = value;
    }
    return destination;
}

std::vector<std::string> requesterBrowserDestinationBindingDisagreements(const Json& observed,
                                                                         const Json& destination) {
    std::vector<std::string> disagreements;
    for (std::string_view field : requesterBrowserDestinationBindingFields) {
        // Presence is tested apart from the value, since a lookup that yields null for an absent
        // field would make it agree with an explicit null.
        bool bothHold = observed.is_object() && destination.is_object() && observed.contains(field) &&
                        destination.contains(field);
        if (!bothHold) {
            disagreements.emplace_back(field);
            continue;
        }
        std::string written = writtenField(field, memberOrNull(observed, field));
        // Comparing written text keeps types apart, so the number 7 and the text "7" disagree,
        // while sorted keys make member order irrelevant. The test for empty stops two values that
        // both failed to be written from passing as equal.
        if (written.empty() || written != writtenField(field, memberOrNull(destination, field))) {
            disagreements.emplace_back(field);
        }
    }
    return disagreements;
}

}  // namespace corvane
