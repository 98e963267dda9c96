/*
 * Reads JSON fields without trusting their shape: a missing member or wrong type gives an empty
 * text, null or none instead of an exception. The keyed text reader goes through the member
 * lookup, so both treat absence alike.
 */
#include "browser_worker/field_readers.hpp"

#include "platform/text/unicode_text.hpp"

namespace corvane::browser_worker {

namespace {

// Longest check a log line takes from outside: room for any stage or reason code of ours.
constexpr std::size_t kAllowlistedCheckMaximumCharacters = 64;

}  // namespace

std::string text(const Json& value) {
    if (!value.is_string()) return {};
    return corvane::text::trimWhitespaceAndNewlines(value.get_ref<const std::string&>());
}

std::string text(const Json& object, std::string_view key) { return text(member(object, key)); }

std::optional<std::string> corvaneAllowlistedCheck(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& candidate = value.get_ref<const std::string&>();
    if (candidate.empty() || corvane::text::graphemeCount(candidate) > kAllowlistedCheckMaximumCharacters) {
        return std::nullopt;
    }
    // The candidate is tested untrimmed and never repaired: "page_changed" passes, while
    // "Page_changed" or a trailing space gives none.
    if (!corvane::text::consistsOfLowercaseAsciiNumbersOr(candidate, "_")) return std::nullopt;
    return candidate;
}

// Gives a copy, so changing it leaves the object as it was. A missing member and an explicit null
// look the same.
Json member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(std::string(key));
    return found == object.end() ? Json(nullptr) : *found;
}

}  // namespace corvane::browser_worker
