/*
 * Splits a URL reference into its components and, as a separate step, decodes the "%" escapes of
 * one component. Parsing cuts pieces off the text in a fixed order: scheme, fragment, authority,
 * and then path and query from what is left. Each piece is checked against the characters it may
 * hold, and one failure makes the whole parse give none. Components keep their escapes, so a
 * caller splits first and decodes afterwards; decoded the other way round, "%2F" would become a
 * "/" that separates.
 */
#include "platform/url/url_reference.hpp"

#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

// The highest port a URL can name: ports are 16-bit numbers.
constexpr std::uint32_t kMaximumPort = 65535;

// The ranges are spelled out because the C library's character tests depend on the locale and are
// undefined for negative char values.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked the character with isHexDigit: whatever is not a digit or "a" to
// "f" is taken as "A" to "F". "F" gives 70 - 65 + 10 = 15.
int percentDigitValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

// Path, query and fragment characters: unreserved, sub-delimiters, ":", "@", "/", "?" and complete
// "%" escapes (which stay escaped).
bool isPathQueryOrFragment(std::string_view part) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2 and fails as 0 + 2 >= 2, while
            // "%41" has size 3 and goes on.
            if (i + 2 >= part.size() || !isHexDigit(part[i + 1]) || !isHexDigit(part[i + 2])) return false;
            // Skips the two digits; the loop's own step then passes the "%".
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':' && c != '@' && c != '/' && c != '?') return false;
    }
    return true;
}

bool isScheme(std::string_view text) {
    // The test for empty comes first because front() needs a character; it also refuses a text
    // that begins with ":".
    if (text.empty() || !isAlpha(text.front())) return false;
    for (char c : text) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// An IPv6 literal between brackets: hexadecimal digits, ":" and "." (an embedded IPv4 address).
bool isAddressLiteral(std::string_view inside) {
    if (inside.empty()) return false;
    for (char c : inside) {
        // The bracketed "v1.…" form and zone identifiers are refused, as "v" and "%" are not in
        // this set.
        if (!isHexDigit(c) && c != ':' && c != '.') return false;
    }
    return true;
}

// A registered name without "%" escapes: a host that needs decoding is no host a browser reports.
bool isRegisteredName(std::string_view host) {
    for (char c : host) {
        if (!isUnreserved(c) && !isSubDelimiter(c)) return false;
    }
    return true;
}

// The outer optional tells whether the port parses, the inner one whether a port was named:
// "host:" parses and names none.
std::optional<std::optional<std::uint16_t>> parsePort(std::string_view digits) {
    if (digits.empty()) return std::optional<std::uint16_t>{};
    std::uint32_t port = 0;
    for (char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so the next multiplication starts from at most 65535 and
        // cannot overflow 32 bits. Leading zeros are accepted: "0080" gives 80.
        if (port > kMaximumPort) return std::nullopt;
    }
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(port)};
}

// user information "@" host [":" port]; false when it does not parse.
bool parseAuthority(std::string_view authority, UrlReference& reference) {
    // The first "@" divides; a second one would fall into the host part and be refused there.
    std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        std::string_view userInformation = authority.substr(0, at);
        // The shared character check admits "@", "/" and "?", which user information may not hold
        // unescaped. A ":" is allowed, so a name and what follows it stay one string.
        if (userInformation.find_first_of("@/?[]") != std::string_view::npos ||
            !isPathQueryOrFragment(userInformation)) {
            return false;
        }
        // Stored before the host and port are judged; when those fail, the caller drops the whole
        // reference.
        reference.userInformation = std::string(userInformation);
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view afterHost;
    // Brackets are handled first because the address itself holds colons. In "[::1]:80" the "]" is
    // at 4, so "::1" is checked, the host is "[::1]" and ":80" is left for the port.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !isAddressLiteral(authority.substr(1, close - 1))) return false;
        host = authority.substr(0, close + 1);
        afterHost = authority.substr(close + 1);
        if (!afterHost.empty() && afterHost.front() != ':') return false;
    } else {
        std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        // Without a colon the remainder must be made empty by hand, since substr throws when given
        // npos as its start.
        afterHost = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
        if (!isRegisteredName(host)) return false;
    }
    if (!afterHost.empty()) {
        // Both branches leave `afterHost` either empty or beginning with ":", which is dropped
        // here.
        auto port = parsePort(afterHost.substr(1));
        if (!port) return false;
        reference.port = *port;
    }
    if (!host.empty()) reference.host = std::string(host);
    return true;
}

}  // namespace

std::optional<UrlReference> parseUrlReference(std::string_view text) {
    if (text.empty()) return std::nullopt;
    UrlReference reference;
    std::string_view rest = text;

    // A ":" begins the rest only when no "/", "?" or "#" stands before it, so "a/b:c" has no
    // scheme. "localhost:8080/x" reads as scheme "localhost" and path "8080/x".
    std::size_t firstDelimiter = rest.find_first_of(":/?#");
    if (firstDelimiter != std::string_view::npos && rest[firstDelimiter] == ':') {
        // A relative reference cannot begin with a segment holding ":", so this must be a scheme.
        if (!isScheme(rest.substr(0, firstDelimiter))) return std::nullopt;
        reference.scheme = std::string(rest.substr(0, firstDelimiter));
        rest.remove_prefix(firstDelimiter + 1);
    }

    std::string_view fragment;
    // The fragment is cut off before the authority and the query are looked for, since it may
    // itself hold "/" and "?": "a#b?c" has no query.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        if (fragment.find('#') != std::string_view::npos || !isPathQueryOrFragment(fragment)) return std::nullopt;
        reference.fragment = std::string(fragment);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t end = rest.find_first_of("/?");
        if (!parseAuthority(rest.substr(0, end), reference)) return std::nullopt;
        // The "/" or "?" that ended the authority stays in `rest`, so the path keeps its leading
        // slash and the query can still be found.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // Path and query.
    if (!isPathQueryOrFragment(rest)) return std::nullopt;
    // Only the first "?" divides: "/a?b?c" has the query "b?c".
    std::size_t question = rest.find('?');
    reference.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) reference.query = std::string(rest.substr(question + 1));
    return reference;
}

std::optional<std::string> percentDecoded(std::string_view component) {
    std::string decoded;
    decoded.reserve(component.size());
    for (std::size_t i = 0; i < component.size(); ++i) {
        char c = component[i];
        if (c != '%') {
            decoded.push_back(c);
            continue;
        }
        if (i + 2 >= component.size() || !isHexDigit(component[i + 1]) || !isHexDigit(component[i + 2])) {
            return std::nullopt;
        }
        // "%41" gives 4 * 16 + 1 = 65, "A". The output is not scanned again, so "%2541" becomes
        // "%41" and no further; "+" stays "+".
        decoded.push_back(static_cast<char>(percentDigitValue(component[i + 1]) * 16 + percentDigitValue(component[i + 2])));
        i += 2;
    }
    // Checked only once everything is decoded, because one character may take several escapes:
    // "%C3%A9" is "é", while "%C3" alone gives none.
    if (!text::isValidUtf8(decoded)) return std::nullopt;
    return decoded;
}

}  // namespace corvane
