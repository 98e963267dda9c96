#include "actuator/core_channel/core_url.hpp"

#include <curl/curl.h>

#include <memory>

#include "actuator/core_channel/canonical_query.hpp"
#include "platform/bounded_cache.hpp"

namespace corvane {

namespace {

using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

bool isSchemeText(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Sub-delimiters, ":", "@" and "/" stay as they are in a path; everything else that is not
// unreserved is encoded.
constexpr std::string_view kPathCharacters = "/!$&'()*+,;=:@";

std::optional<CoreURLParts> parseCoreURL(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !isSchemeText(text.substr(0, colon))) return std::nullopt;
    URLHandle url(curl_url(), &curl_url_cleanup);
    if (!url) return std::nullopt;
    const std::string owned(text);
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    CoreURLParts parts;
    parts.scheme = std::string(text.substr(0, colon));
    // The host exactly as written: libcurl keeps its letter case.
    parts.host = part(url.get(), CURLUPART_HOST).value_or("");
    parts.port = part(url.get(), CURLUPART_PORT).value_or("");
    parts.path = part(url.get(), CURLUPART_PATH).value_or("");
    parts.hasUserInfo = part(url.get(), CURLUPART_USER).has_value() || part(url.get(), CURLUPART_PASSWORD).has_value();
    return parts;
}

// The core's base URL and the lifecycle's: a machine talks to one core, and a few leave room for
// a base URL changed by a new enrollment.
constexpr std::size_t kParsedCoreURLEntries = 4;

}  // namespace

std::string_view withoutSlashesAround(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::optional<CoreURLParts> parsedCoreURL(std::string_view text) {
    // Every core request takes its base URL apart; the parts are a function of the text alone,
    // so each text is parsed once. A text that does not parse is parsed again every time.
    // Never destroyed: pool threads may still send while the process exits.
    static auto* const parsed = new BoundedCache<std::string, CoreURLParts>(kParsedCoreURLEntries);
    return parsed->findOrCompute(std::string(text), [text] { return parseCoreURL(text); });
}

bool coreURLSchemeAllowed(const CoreURLParts& parts) {
    if (parts.scheme == "https") return true;
    return parts.scheme == "http" && (parts.host == "127.0.0.1" || parts.host == "localhost");
}

std::string coreRequestURL(const CoreURLParts& base, std::string_view route, std::string_view queryText) {
    std::string url = base.scheme + "://" + base.host;
    if (!base.port.empty()) url += ":" + base.port;
    std::string path = base.path.empty() ? "/" : base.path;
    if (path.back() != '/') path += '/';
    if (route.starts_with('/')) route.remove_prefix(1);
    url += path;
    url += percentEncoded(route, kPathCharacters);
    url += '?';
    url += queryText;
    return url;
}

}  // namespace corvane
