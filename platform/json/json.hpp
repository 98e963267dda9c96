#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Every record, message and reply is a JSON value. Integers stay integers, booleans stay booleans
// and floating-point numbers stay floating point from the reader to the writer.
using Json = nlohmann::json;

// Nesting beyond this depth is refused: no legitimate record comes near it, and the cap keeps a
// hostile frame from exhausting the stack of the code that walks the value.
inline constexpr int kJsonMaximumDepth = 128;

// The one strict reader: UTF-8 only, duplicate keys refused (a signed object must not mean two
// things), nesting capped, trailing bytes refused. Any top-level value is accepted; callers that
// want an object check the type. Gives none for every refusal.
std::optional<Json> readJSON(std::string_view bytes);

// The same reader for callers that pass its failure on as an error: "CorvaneJSON" code 2 when the
// bytes are not JSON, and, unless fragments are allowed, when the top level is neither an object
// nor an array (the platform reader's default).
Json readJSONOrThrow(std::string_view bytes, bool allowFragments = false);

struct JsonWriteOptions {
    // Keys are always written in the byte order of their UTF-8, which is code-point order.
    bool escapeSlashes = false;
    // Doubles in the JSON library's own spelling, an integral one with its ".0", so that they read
    // back as doubles: the messages between the programs carry values with their types.
    bool doublesKeepTheirType = false;
};

// The writer: compact; "\"" and "\\" escaped, \b \f \n \r \t, other controls as \u00xx; "/" as
// "\/" only with escapeSlashes; everything else raw UTF-8; an integral double inside the 64-bit
// range as that integer, other doubles in the shortest form that reads back to the same value
// (unless doublesKeepTheirType).
// Throws "CorvaneJSON" code 1 for a value JSON cannot represent (NaN, infinities, binary, invalid
// UTF-8 text).
std::string writeJSON(const Json& value, JsonWriteOptions options = {});

inline constexpr const char* kJsonErrorDomain = "CorvaneJSON";
// The codes of the "CorvaneJSON" domain.
enum class JsonErrorCode : std::int64_t {
    notRepresentable = 1,  // a value JSON cannot carry: NaN, infinities, binary, ill-formed UTF-8
    notJSON = 2,           // text that is not JSON, or not an object or array where one is needed
};

}  // namespace corvane
