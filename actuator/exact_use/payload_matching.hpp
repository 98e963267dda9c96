#pragma once

#include <optional>
#include <string_view>

#include "platform/json/json.hpp"

namespace corvane {

// What a signed secret-action request asked for, and whether the core's delivery for it is exactly
// that. All of these are pure: they keep no state, take no lock, log nothing and never fail; a
// refusal is false or none.

inline constexpr std::string_view kBrowserPasswordActionPath = "/v1/vault/secret-actions/browser-password";
inline constexpr std::string_view kBrowserCaptureActionPath = "/v1/vault/secret-actions/browser-capture-secret";
inline constexpr std::string_view kRunBundleActionPath = "/v1/vault/secret-actions/run-bundles";

// The delivery actions of the core's delivery jobs.
inline constexpr std::string_view kRunBundleDeliveryAction = "run_bundle";
inline constexpr std::string_view kBrowserDeliveryAction = "browser_secret_runner";

// {path, body} of a core request ({method, path, json_body, …}) that asks for a secret action: a
// POST (any letter case, blanks trimmed) to one of the three paths above (trimmed, exact case) with
// an object body. None for any other request; it then registers no grant.
std::optional<Json> exactUseRequestBinding(const Json& request);

// The grant ledger's matcher: the run-bundle comparison for the run-bundle path, the browser
// comparison for every other path. False when the binding's body is not an object.
bool exactUsePayloadMatchesRequest(const Json& binding, const Json& payload);

// A run-bundle request body against a run-bundle delivery: same target, command, working
// directory, command descriptor and the same bindings by name (in any order). A binding that left
// its revision open matches only a delivery naming a revision above 0.
bool exactRunPayloadMatches(const Json& body, const Json& payload);

// A browser request body against a browser delivery: same action, field evidence and page origin;
// for a login or a password change also the selected item, revision, field name, and an item
// site that allows the page. A request on the capture path asks for "capture_secret" and is
// compared like a password generation.
bool exactBrowserPayloadMatches(std::string_view path, const Json& body, const Json& payload);

// One run binding in normalised form {binding_name, item_id, field_name, env_var, required,
// [item_revision]}, the selector's item, field and revision taking precedence over the element's;
// none when a text is empty.
std::optional<Json> exactRunBinding(const Json& binding);

// Equality of the canonical JSON texts; an absent value is passed as JSON null. A value without a
// canonical form equals nothing.
bool exactCanonicalEqual(const Json& a, const Json& b);

}  // namespace corvane
