#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane {

// How a caller's loose hint (the `browser_context` of its request) is held against the forms the
// browser workers observed (their browser contexts), and what a chosen form becomes in a grant.
// All of these are pure functions; none fails.

// "scheme://host[:port]/path[?query]" of a URL text: trimmed first; scheme and host lower-cased; a
// port only when the URL states one (also the scheme's default); path ("/" when empty) and query
// percent-decoded; user information and fragment dropped. Empty for anything that is not text,
// does not parse, lacks a scheme or a host, or does not decode to text.
std::string requesterBrowserCanonicalURL(const Json& value);

// The first reason, in check order, why the observed form does not fit the hint: one of
// "hint_action_not_eligible", "hint_channel_mismatch", "hint_frame_ids_mismatch",
// "hint_form_mismatch", "hint_origin_mismatch", "hint_url_mismatch", "hint_no_site_intent",
// "hint_no_login_candidate"; none when it fits.
std::optional<std::string> requesterBrowserHintExclusion(const Json& observation, const Json& hint,
                                                         bool requiresLoginCandidate = false,
                                                         std::string_view requestedAction = {});

// Whether an exclusion is one the caller should be told about: a missing password field when the
// hint is targeted or names an origin, an address mismatch when the hint is targeted (names a form
// or a tab). Exclusions of untargeted hints say more about other tabs than about the caller's.
bool requesterBrowserExclusionSpeaksForCaller(std::string_view exclusion, const Json& hint);

// The first of "hint_no_login_candidate", "hint_url_mismatch", "hint_origin_mismatch" that is in
// the set and speaks for the caller; empty when none does.
std::string requesterBrowserPrimaryExclusion(const std::set<std::string>& exclusions, const Json& hint);

// {target_kind: "browser_profile", the nine binding fields as observed}; none when a binding field
// is missing, null, or blank text.
std::optional<Json> requesterBrowserSignedDestination(const Json& observation);

// The binding fields, in their order, whose values differ between the observed context and the
// signed destination (a field missing on either side differs; null on both sides agrees).
std::vector<std::string> requesterBrowserDestinationBindingDisagreements(const Json& observed,
                                                                         const Json& destination);

}  // namespace corvane
