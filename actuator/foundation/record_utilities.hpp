#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/output_writes.hpp"
#include "platform/bytes.hpp"
#include "platform/json/json.hpp"
#include "platform/text/base64.hpp"

namespace corvane {

// Lenient field readers. A text is trimmed of Unicode white space and newlines; any other type
// (number, boolean, null, array, object, absent) reads as "".
std::string trimText(const Json* value);
inline std::string trimText(const Json& value) { return trimText(&value); }
std::string textField(const Json& object, std::string_view key);
// textField's text as a view into `object`, for a comparison that needs no copy; valid while the
// member lives unchanged.
std::string_view textFieldView(const Json& object, std::string_view key);

// Any number truncated toward zero, true → 1, false → 0; a text (even "7"), null, an array, an
// object, an absent key, a non-finite number or one outside the 64-bit range gives none.
std::optional<std::int64_t> intValue(const Json* value);
std::optional<std::int64_t> intField(const Json& object, std::string_view key);
// Strict: the member only when it is a JSON integer within the 64-bit range; a number with a
// fraction point (4.0 included) or a boolean gives none. For a value that travels on beside what
// was read from it, where a lenient reading would say one number and the value another.
std::optional<std::int64_t> integerField(const Json& object, std::string_view key);

// The key set of an object (empty for anything else), for the exact-key-set checks of records.
std::set<std::string> keysOf(const Json& object);
// The member at the key, or a JSON null when the object has none.
const Json& memberOrNull(const Json& object, std::string_view key);
// The member at the key, or none (nullptr) when the value is not an object or has no such key.
const Json* memberIfPresent(const Json& object, std::string_view key);
// The member at the key when it is itself an object; none otherwise.
const Json* objectMemberIfPresent(const Json& object, std::string_view key);

// Canonical JSON: sorted keys, "/" not escaped, compact. Throws "CorvaneJSON" code 1 for a value
// JSON cannot represent.
Bytes canonicalJSONData(const Json& value);
std::string canonicalJSONText(const Json& value);
// For comparisons that never fail: none for a value that has no canonical form, which then equals
// nothing.
std::optional<Bytes> canonicalJSONDataOrNone(const Json& value);
// The "sorted keys only" twin, with "/" escaped: output to pipes, frames and printed replies.
std::string sortedKeysJSONText(const Json& value);

std::string sha256Hex(const Bytes& bytes);
std::string sha256Hex(std::string_view text);
std::string useSHA256(const Json& value);

// Secure random bytes; throws "CorvaneExactUse" code 16 when the source fails.
Bytes useRandom(std::size_t count);

std::string normalizedConfigPath(const std::optional<std::string>& path);
// The path that opens the very file normalizedConfigPath(path) names, without resolving its name
// when opening the path as written reaches the same file.
std::string configPathToOpen(const std::string& path);
std::string resolvedFilePath(const std::string& path);
std::string executableBasename(const std::string& path);

// Files larger than this are not machine metadata and are not read whole.
inline constexpr std::size_t kMachineMetadataMaximumBytes = 1 << 20;
std::optional<Json> loadMachineMetadata(const std::string& path);

// Writes the object (sorted keys, "/" escaped) and one newline. Every byte goes out: short writes
// are continued and EINTR retried; EPIPE ends the write quietly.
void writeJSONDictionary(const Json& object, int fd);

// Copies kept under other names by the areas that use them.
inline std::string useText(const Json* value) { return trimText(value); }
inline std::string useText(const Json& value) { return trimText(&value); }
inline std::string corvaneEnrollmentText(const Json* value) { return trimText(value); }
inline std::string corvaneEnrollmentText(const Json& value) { return trimText(&value); }
inline std::optional<std::int64_t> useInt(const Json& object, std::string_view key) { return intField(object, key); }
inline std::optional<std::int64_t> corvaneEnrollmentInt(const Json& object, std::string_view key) {
    return intField(object, key);
}
inline Bytes useCanonical(const Json& value) { return canonicalJSONData(value); }
inline Bytes requesterBrowserCanonicalJSONData(const Json& value) { return canonicalJSONData(value); }
inline Bytes corvaneEnrollmentCanonicalData(const Json& value) { return canonicalJSONData(value); }
inline std::string useSHA256(const Bytes& bytes) { return sha256Hex(bytes); }
inline std::string corvaneEnrollmentSHA256(const Bytes& bytes) { return sha256Hex(bytes); }
inline std::string useEncode(const Bytes& bytes) { return urlsafeBase64Encode(bytes); }
// Unlike urlsafeBase64Decode, white space around the text is not trimmed: it does not decode.
inline std::optional<Bytes> useDecode(std::string_view text) { return eitherAlphabetBase64Decode(text); }

}  // namespace corvane
