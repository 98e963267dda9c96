#pragma once

#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace corvane {

// Web origins as the exact-use checks compare them. None of these fails: anything unusable gives
// empty text or false.

// "scheme://host[:port]" of a URL text (not trimmed), scheme and host lower-cased, the port left
// out when it is the scheme's default (443 for https, 80 for http); empty for anything that is not
// a text, does not parse, or lacks a scheme or a host.
std::string exactOrigin(const Json& value);

// The first non-empty origin among a browser context's origin keys, in the order
// kExactBrowserOriginKeys lists them; empty for a context that is not an object or has none.
std::string exactBrowserOrigin(const Json& context);

// Whether a protected item's site (a URL, or a bare host name) allows a page origin: the origin's
// host is the site's host or a subdomain of it. Scheme and port are not compared.
bool exactSiteAllowsOrigin(const Json& site, std::string_view origin);

inline constexpr std::string_view kExactBrowserOriginKeys[] = {
    "expected_origin", "top_level_origin", "frame_origin", "current_origin", "origin", "current_url", "page_url"};

}  // namespace corvane
