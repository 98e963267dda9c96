#pragma once

// A small model of the delivery-job rules, written apart from the readers it checks: the fuzz
// targets of the next-job replies and of the delivery payloads compare the readers' verdicts with
// it. It reads bytes and JSON types itself (its own UTF-8 decoding, white-space table and integer
// rules) so that a reader that trims, decodes or converts differently disagrees with it; only
// "is this character a letter or a number" is asked of ICU, as a table.

#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane::fuzzing::model {

// The scalars of well-formed UTF-8, or none: no overlong forms, no surrogates, nothing past U+10FFFF.
inline std::optional<std::vector<char32_t>> scalarsOf(std::string_view text) {
    std::vector<char32_t> scalars;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        char32_t scalar = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return std::nullopt;
            scalar = (scalar << 6) | (next & 0x3f);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (scalar < smallest[length] || scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff)) return std::nullopt;
        scalars.push_back(scalar);
        i += length;
    }
    return scalars;
}

inline std::string utf8Of(const std::vector<char32_t>& scalars, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = scalars[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Unicode's white space and line breaks, written out.
inline bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// A text member trimmed of white space at both ends; "" for a missing member, any other type, or
// text that is no well-formed UTF-8.
inline std::string text(const Json& object, std::string_view key) {
    if (!object.is_object() || !object.contains(key) || !object[std::string(key)].is_string()) return "";
    const std::optional<std::vector<char32_t>> scalars = scalarsOf(object[std::string(key)].get<std::string>());
    if (!scalars) return "";
    std::size_t begin = 0, end = scalars->size();
    while (begin < end && isWhiteSpace((*scalars)[begin])) ++begin;
    while (end > begin && isWhiteSpace((*scalars)[end - 1])) --end;
    return utf8Of(*scalars, begin, end);
}

// Where the rules say integer: a JSON integer within the signed 64-bit range, nothing that merely
// reads as one (4.0, true, "4").
inline std::optional<std::int64_t> strictInteger(const Json& object, std::string_view key) {
    if (!object.is_object() || !object.contains(key)) return std::nullopt;
    const Json& value = object[std::string(key)];
    if (value.type() == Json::value_t::number_integer) return value.get<std::int64_t>();
    if (value.type() == Json::value_t::number_unsigned && value.get<std::uint64_t>() <= 0x7fffffffffffffffULL) {
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    return std::nullopt;
}

// A letter (Unicode's alphabetic characters, which take in the letters written as marks or
// symbols) or a number of any script.
inline bool isLetterOrNumber(char32_t c) {
    const auto scalar = static_cast<UChar32>(c);
    const std::int32_t category = u_charType(scalar);
    return u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
           category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// A job id as the rules allow it (already trimmed): not empty, only letters, numbers, "_" and "-".
inline bool jobIdentifier(std::string_view id) {
    const std::optional<std::vector<char32_t>> scalars = scalarsOf(id);
    if (!scalars || scalars->empty()) return false;
    for (char32_t c : *scalars) {
        if (c == '_' || c == '-') continue;
        if (c < 0x80 ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) : !isLetterOrNumber(c)) {
            return false;
        }
    }
    return true;
}

// What tells the poller kinds apart, as the rules state them.
struct JobKind {
    std::string_view deliveryAction;
    std::string_view destinationKey;
    std::string_view destinationValue;
};
inline constexpr JobKind kInAppBrowserJobs{"browser_secret_runner", "target_context", "codex_app_browser"};
inline constexpr JobKind kNativeActionJobs{"run_bundle", "target_kind", "native_action"};

inline const Json* objectAt(const Json& value, const char* key) {
    return value.is_object() && value.contains(key) && value[key].is_object() ? &value[key] : nullptr;
}

// The job a poller of `kind` takes from a next-job reply at `nowMilliseconds`: its trimmed id
// and the payload; none when any rule fails.
inline std::optional<std::pair<std::string, Json>> takenJob(const Json& reply, const JobKind& kind,
                                                          std::int64_t nowMilliseconds) {
    const Json* result = objectAt(reply, "result");
    const Json* job = result ? objectAt(*result, "delivery_job") : nullptr;
    const Json* envelope = job ? objectAt(*job, "envelope") : nullptr;
    const Json* payload = envelope ? objectAt(*envelope, "payload") : nullptr;
    const Json* destination = payload ? objectAt(*payload, "destination_context") : nullptr;
    if (destination == nullptr || text(*envelope, "kind") != "native_exact_package_payload" ||
        text(*payload, "delivery_action") != kind.deliveryAction ||
        text(*destination, kind.destinationKey) != kind.destinationValue) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> expiresAt = strictInteger(*job, "expires_at_epoch_ms");
    if (!expiresAt || !(nowMilliseconds < *expiresAt)) return std::nullopt;
    std::string id = text(*job, "job_id");
    if (!jobIdentifier(id)) return std::nullopt;
    return std::pair{std::move(id), *payload};
}

// The delivery action a payload must name for a secret-action request on `path`: a run bundle
// for the run-bundle path, the browser runner for either browser path.
inline std::string_view deliveryActionFor(std::string_view path) {
    return path == "/v1/vault/secret-actions/run-bundles" ? "run_bundle" : "browser_secret_runner";
}

// The browser action a browser request asks for, or none for a request no delivery matches: the
// capture path names capture_secret (a body may repeat it, not contradict it); the password path
// takes login, generate_password (also spelt create_password) or change_password.
inline std::optional<std::string> requestedBrowserAction(std::string_view path, const Json& body) {
    const std::string action = text(body, "action");
    if (path == "/v1/vault/secret-actions/browser-capture-secret") {
        if (!action.empty() && action != "capture_secret") return std::nullopt;
        return "capture_secret";
    }
    if (action == "create_password") return "generate_password";
    if (action == "login" || action == "generate_password" || action == "change_password") return action;
    return std::nullopt;
}

}  // namespace corvane::fuzzing::model
