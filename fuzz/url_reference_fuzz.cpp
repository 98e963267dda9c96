// The URL reference reader, fed any text. A reference it reads is put together again from its
// components and reads back as the same components; every component's decoded form, when there is
// one, is text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/url/url_reference.hpp"

using namespace corvane;

namespace {

// An empty host reads as none, so whether the reference had an authority ("//") is taken from
// the text itself.
std::string composed(const UrlReference& url, bool hasAuthority) {
    std::string text;
    if (!url.scheme.empty()) text += url.scheme + ":";
    if (hasAuthority) {
        text += "//";
        if (url.userInformation) text += *url.userInformation + "@";
        text += url.host.value_or("");
        if (url.port) text += ":" + std::to_string(*url.port);
    }
    text += url.path;
    if (url.query) text += "?" + *url.query;
    if (url.fragment) text += "#" + *url.fragment;
    return text;
}

bool sameComponents(const UrlReference& a, const UrlReference& b) {
    return a.scheme == b.scheme && a.userInformation == b.userInformation && a.host == b.host && a.port == b.port &&
           a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

void checkDecoded(const std::optional<std::string>& component) {
    if (!component) return;
    std::optional<std::string> decoded = percentDecoded(*component);
    if (decoded && component->find('%') == std::string::npos && *decoded != *component) {
        fuzzing::finding("a component without escapes decodes to another text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzing::textOf(data, size);
    (void)percentDecoded(text);
    std::optional<UrlReference> url = parseUrlReference(text);
    if (!url) return 0;
    const bool hasAuthority = text.substr(url->scheme.empty() ? 0 : url->scheme.size() + 1).starts_with("//");
    std::optional<UrlReference> again = parseUrlReference(composed(*url, hasAuthority));
    if (!again || !sameComponents(*url, *again)) fuzzing::finding("a reference put together again reads differently");
    for (const std::optional<std::string>& component :
         {std::optional<std::string>(url->scheme), url->userInformation, url->host, std::optional<std::string>(url->path),
          url->query, url->fragment}) {
        checkDecoded(component);
    }
    return 0;
}
