#pragma once

// How the core channel reads and builds core URLs (internal to the core channel).

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct CoreURLParts {
    std::string scheme;  // as written
    std::string host;    // as written ("" when none)
    std::string port;    // "" when none
    std::string path;    // the base path, "" when none
    bool hasUserInfo = false;
};

// An absolute URL with a scheme, taken apart; none when it does not parse as one.
std::optional<CoreURLParts> parsedCoreURL(std::string_view text);

// https, or http to exactly "127.0.0.1" or "localhost".
bool coreURLSchemeAllowed(const CoreURLParts& parts);

// The base path with one "/" after it, then `route` without one leading "/", each character that is
// not a path character percent-encoded ("%", "#", "?", spaces, controls and non-ASCII bytes among
// them), then "?" and the query text.
std::string coreRequestURL(const CoreURLParts& base, std::string_view route, std::string_view queryText);

}  // namespace corvane
