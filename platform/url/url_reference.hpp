#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The components of a URL reference. Texts are as written (no case folding, no percent-decoding);
// percentDecoded gives the decoded form of a component.
struct UrlReference {
    // Empty for a relative reference ("example.com/x", "//example.com").
    std::string scheme;
    // What stands before "@" in the authority, when it has one.
    std::optional<std::string> userInformation;
    // Present only when the reference has an authority ("//…"); an IP literal keeps its brackets.
    std::optional<std::string> host;
    // Present only when the authority names a port explicitly.
    std::optional<std::uint16_t> port;
    // Everything after the authority up to "?" or "#"; may be empty.
    std::string path;
    // Present, possibly empty, when the reference has a "?"; without the "?".
    std::optional<std::string> query;
    // Present, possibly empty, when the reference has a "#"; without the "#".
    std::optional<std::string> fragment;
};

// Reads a URL reference in the generic syntax of RFC 3986: an optional scheme, then "//" and an
// authority (user information, host, port) when present, then path, query and fragment. A text
// that does not parse gives none: an empty text, any character outside the printable ASCII set the
// syntax allows (a blank, a control, non-ASCII), a misplaced "%" or "#", a port that is not decimal
// or above 65535, or a host holding a "%" escape or a character a host name cannot have. A bare
// host name such as "example.com" parses as a path, so it has no host.
std::optional<UrlReference> parseUrlReference(std::string_view text);

// A component with every "%" escape replaced by the byte it names. None when an escape is
// incomplete or not hexadecimal, or when the bytes decoded are not UTF-8: a component that cannot
// be read as text is no address to compare.
std::optional<std::string> percentDecoded(std::string_view component);

}  // namespace corvane
