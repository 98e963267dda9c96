/*
 * Reduces URL texts to comparable origins and tests a page's host against a site's.
 * exactBrowserOrigin tries exactOrigin on one context key after another, while
 * exactSiteAllowsOrigin works from hosts alone. Two unusable texts both give an empty origin, so a
 * caller has to rule out empty before taking equality as a match.
 */
#include "actuator/exact_use/exact_origin.hpp"

#include <optional>

#include "actuator/foundation/record_utilities.hpp"
#include "platform/url/url_reference.hpp"

namespace corvane {

namespace {

// The reader accepts ASCII only, so ASCII lower-casing is the whole of it.
std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Needs no scheme, which is what lets a "//host" reference through.
std::optional<std::string> lowercasedHost(std::string_view text) {
    std::optional<UrlReference> reference = parseUrlReference(text);
    if (!reference || !reference->host) return std::nullopt;
    return asciiLowercased(*reference->host);
}

// Expects the scheme already lower-cased. Other schemes have no default here, so their port stays
// in the origin.
bool isDefaultPort(std::string_view scheme, std::uint16_t port) {
    return (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
}

}  // namespace

std::string exactOrigin(const Json& value) {
    if (!value.is_string()) return "";
    std::optional<UrlReference> reference = parseUrlReference(value.get_ref<const std::string&>());
    if (!reference || reference->scheme.empty() || !reference->host) return "";
    std::string scheme = asciiLowercased(reference->scheme);
    std::string origin = scheme + "://" + asciiLowercased(*reference->host);
    if (reference->port && !isDefaultPort(scheme, *reference->port)) origin += ":" + std::to_string(*reference->port);
    return origin;
}

std::string exactBrowserOrigin(const Json& context) {
    if (!context.is_object()) return "";
    for (std::string_view key : kExactBrowserOriginKeys) {
        std::string origin = exactOrigin(memberOrNull(context, key));
        if (!origin.empty()) return origin;
    }
    return "";
}

bool exactSiteAllowsOrigin(const Json& site, std::string_view origin) {
    std::optional<std::string> originHost = lowercasedHost(origin);
    if (!originHost || !site.is_string()) return false;
    const std::string& siteText = site.get_ref<const std::string&>();
    // A bare host name reads as a path; as a network-path reference it names the host.
    std::optional<std::string> siteHost = lowercasedHost(siteText);
    if (!siteHost) siteHost = lowercasedHost("//" + siteText);
    if (!siteHost) return false;
    // The added dot keeps the match on a label boundary: site "example.com" allows
    // "pay.example.com" but not "notexample.com". It works one way only, so site "pay.example.com"
    // does not allow "example.com".
    return *originHost == *siteHost || originHost->ends_with("." + *siteHost);
}

}  // namespace corvane
