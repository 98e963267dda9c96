#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The parts of a URL reference that origins and hosts are made of. Texts are as written (no case
// folding, no percent-decoding).
struct UrlReference {
    // Empty for a relative reference ("example.com/x", "//example.com").
    std::string scheme;
    // Present only when the reference has an authority ("//…"); an IP literal keeps its brackets.
    std::optional<std::string> host;
    // Present only when the authority names a port explicitly.
    std::optional<std::uint16_t> port;
};

// Reads a URL reference in the generic syntax of RFC 3986: an optional scheme, then "//" and an
// authority (user information, host, port) when present, then path, query and fragment. A text
// that does not parse gives none: an empty text, any character outside the printable ASCII set the
// syntax allows (a blank, a control, non-ASCII), a misplaced "%" or "#", a port that is not decimal
// or above 65535, or a host holding a "%" escape or a character a host name cannot have. A bare
// host name such as "example.com" parses as a path, so it has no host.
std::optional<UrlReference> parseUrlReference(std::string_view text);

}  // namespace corvane
