// The URL of a core request: a base URL (from enrollment and the lifecycle record), a route and a
// query, as the JSON array [base, route, query]. The canonical query's pairs come sorted; its text
// holds only unreserved characters, upper-case escapes, "&" and "=", and decodes back to exactly
// the pairs the proof signs. The request URL, parsed the way the HTTP client has libcurl parse it
// (path as is), has the base's scheme, host and port, a path that decodes to the base path and the
// route, and exactly the canonical query: so what the core receives is what was signed.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actuator/core_channel/canonical_query.hpp"
#include "actuator/core_channel/core_url.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/json/json.hpp"

using namespace corvane;

namespace {

using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what the encoder writes
}

// Undoes the encoding; none when the text holds anything the encoder never writes.
std::optional<std::string> decoded(std::string_view text, std::string_view alsoKept) {
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '%') {
            if (at + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[at + 1]);
            const int low = hexValue(text[at + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            plain.push_back(static_cast<char>(high * 16 + low));
            at += 2;
        } else if (unreserved(c) || alsoKept.find(c) != std::string_view::npos) {
            plain.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    return plain;
}

std::vector<QueryPair> pairsOfText(std::string_view text) {
    std::vector<QueryPair> pairs;
    if (text.empty()) return pairs;
    for (;;) {
        const std::size_t amp = text.find('&');
        const std::string_view item = text.substr(0, amp);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) fuzzing::finding("a query item without \"=\"");
        auto name = decoded(item.substr(0, equals), {});
        auto value = decoded(item.substr(equals + 1), {});
        if (!name || !value) fuzzing::finding("the query text holds a character the encoding never writes");
        pairs.emplace_back(std::move(*name), std::move(*value));
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return pairs;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

void checkURL(const std::string& base, const std::string& route, const std::string& queryText) {
    std::optional<CoreURLParts> parts = parsedCoreURL(base);
    if (!parts || !coreURLSchemeAllowed(*parts)) return;
    const std::string url = coreRequestURL(*parts, route, queryText);
    URLHandle parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) fuzzing::finding("libcurl has no URL handle");
    // As CURLOPT_URL with CURLOPT_PATH_AS_IS parses it.
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
        fuzzing::finding("libcurl refuses the request URL of an accepted base");
    }
    if (part(parsed.get(), CURLUPART_SCHEME) != parts->scheme) fuzzing::finding("the request URL's scheme moved");
    if (part(parsed.get(), CURLUPART_HOST).value_or("") != parts->host) fuzzing::finding("the request URL's host moved");
    if (part(parsed.get(), CURLUPART_PORT).value_or("") != parts->port) fuzzing::finding("the request URL's port moved");
    if (part(parsed.get(), CURLUPART_QUERY).value_or("") != queryText) fuzzing::finding("the query libcurl sends is not the signed one");
    if (part(parsed.get(), CURLUPART_FRAGMENT)) fuzzing::finding("the request URL has a fragment");
    std::string prefix = parts->path.empty() ? "/" : parts->path;
    if (prefix.back() != '/') prefix += '/';
    const std::string path = part(parsed.get(), CURLUPART_PATH).value_or("");
    if (!path.starts_with(prefix)) fuzzing::finding("the request path left the base path");
    std::string_view expectedRoute = route;
    if (expectedRoute.starts_with('/')) expectedRoute.remove_prefix(1);
    if (decoded(std::string_view(path).substr(prefix.size()), "/!$&'()*+,;=:@") != std::string(expectedRoute)) {
        fuzzing::finding("the request path does not decode to the route");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Json> input = readJSON(fuzzing::textOf(data, size));
    if (!input || !input->is_array() || input->size() != 3) return 0;
    const Json& query = (*input)[2];
    const std::vector<QueryPair> pairs = canonicalQueryPairs(query);
    for (std::size_t at = 1; at < pairs.size(); ++at) {
        if (pairs[at] < pairs[at - 1]) fuzzing::finding("the canonical pairs are out of order");
    }
    const std::string text = canonicalQueryString(query);
    if (pairsOfText(text) != pairs) fuzzing::finding("the canonical query text does not decode to its pairs");
    (void)canonicalQueryHasDefinedText(&query);
    if ((*input)[0].is_string() && (*input)[1].is_string()) {
        checkURL((*input)[0].get<std::string>(), (*input)[1].get<std::string>(), text);
    }
    return 0;
}
