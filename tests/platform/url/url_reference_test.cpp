#include <gtest/gtest.h>

#include "platform/url/url_reference.hpp"

namespace corvane {
namespace {

struct Expected {
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
};

TEST(UrlReference, ReadsSchemeHostAndExplicitPort) {
    const std::pair<const char*, Expected> cases[] = {
        {"HTTPS://Example.COM:443/login?x=1", {"HTTPS", "Example.COM", 443}},
        {"http://localhost:8080/", {"http", "localhost", 8080}},
        {"https://user:secret@example.com/a#frag", {"https", "example.com", std::nullopt}},
        {"chrome-extension://ABC/page.html", {"chrome-extension", "ABC", std::nullopt}},
        {"http://[::1]:9222/json", {"http", "[::1]", 9222}},
        {"https://example.com:/", {"https", "example.com", std::nullopt}},
        {"https://a.example:0", {"https", "a.example", 0}},
        {"https://a.example:65535", {"https", "a.example", 65535}},
        {"about:blank", {"about", std::nullopt, std::nullopt}},
        {"file:///etc/hosts", {"file", std::nullopt, std::nullopt}},
        // A bare host reads as a path; as a network-path reference it names the host.
        {"example.com", {"", std::nullopt, std::nullopt}},
        {"example.com/login", {"", std::nullopt, std::nullopt}},
        {"//example.com", {"", "example.com", std::nullopt}},
        {"//example.com.", {"", "example.com.", std::nullopt}},
        // A text before the first ":" that is a valid scheme is one, whatever follows.
        {"example.com:443", {"example.com", std::nullopt, std::nullopt}},
        {"/relative/path?q=1", {"", std::nullopt, std::nullopt}},
    };
    for (const auto& [text, expected] : cases) {
        std::optional<UrlReference> reference = parseUrlReference(text);
        ASSERT_TRUE(reference) << text;
        EXPECT_EQ(reference->scheme, expected.scheme) << text;
        EXPECT_EQ(reference->host, expected.host) << text;
        EXPECT_EQ(reference->port, expected.port) << text;
    }
}

TEST(UrlReference, SplitsUserInformationPathQueryAndFragment) {
    struct Components {
        const char* text;
        std::optional<std::string> userInformation;
        std::string path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    const Components cases[] = {
        {"https://user:secret@example.com/a/b?x=1&y=%2F#top", "user:secret", "/a/b", "x=1&y=%2F", "top"},
        {"https://example.com", std::nullopt, "", std::nullopt, std::nullopt},
        {"https://example.com?", std::nullopt, "", "", std::nullopt},
        {"https://example.com/#", std::nullopt, "/", std::nullopt, ""},
        {"https://@example.com/", "", "/", std::nullopt, std::nullopt},
        // A "?" inside the query and the fragment belongs to them.
        {"https://example.com/p?a?b#c?d", std::nullopt, "/p", "a?b", "c?d"},
        {"about:blank", std::nullopt, "blank", std::nullopt, std::nullopt},
        {"/relative/path?q=1", std::nullopt, "/relative/path", "q=1", std::nullopt},
    };
    for (const Components& expected : cases) {
        std::optional<UrlReference> reference = parseUrlReference(expected.text);
        ASSERT_TRUE(reference) << expected.text;
        EXPECT_EQ(reference->userInformation, expected.userInformation) << expected.text;
        EXPECT_EQ(reference->path, expected.path) << expected.text;
        EXPECT_EQ(reference->query, expected.query) << expected.text;
        EXPECT_EQ(reference->fragment, expected.fragment) << expected.text;
    }
}

TEST(UrlReference, PercentDecodesComponentsToText) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/a%2Fb%20c", "/a/b c"},
        {"%7e%7E", "~~"},
        {"", ""},
        {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
        // Bytes that are not UTF-8 are no text to compare.
        {"%FF", std::nullopt},
        {"%C3", std::nullopt},
        {"%4", std::nullopt},
        {"%zz", std::nullopt},
        {"abc%", std::nullopt},
    };
    for (const auto& [component, decoded] : cases) EXPECT_EQ(percentDecoded(component), decoded) << component;
}

TEST(UrlReference, RefusesWhatDoesNotParse) {
    const char* const cases[] = {
        "",
        " https://example.com",
        "https://exa mple.com",
        "https://example.com/a b",
        "https://example.com:80a/",
        "https://example.com:65536/",
        "https://example.com:99999999999999999999/",
        "https://ex%41mple.com/",
        "https://example.com/%4",
        "https://example.com/%zz",
        "https://exämple.com/",
        "https://[::1/",
        "https://[example.com]/",
        "https://[::1]x/",
        "https://a@b@example.com/",
        "https://example.com/#a#b",
        "https://example.com/[x]",
        "1http://example.com",
        "ht tp://example.com",
        "https://example.com\n",
    };
    for (const char* text : cases) EXPECT_FALSE(parseUrlReference(text)) << text;
}

}  // namespace
}  // namespace corvane
