#pragma once

// The canonical query of a core request: the ordered (name, value) pairs that the HTTP client puts
// into the URL and that the request proof signs as one text, so that the core rebuilds the same
// text from the query it receives.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane {

using QueryPair = std::pair<std::string, std::string>;

// One pair per member, one per element of a list member (an empty list adds none); values as text:
// null "", a text as it is, a boolean "1" or "0", an integer in decimal. Sorted by name, then value,
// in byte order. Anything but a non-empty object gives no pairs. Never fails.
std::vector<QueryPair> canonicalQueryPairs(const Json* query);
inline std::vector<QueryPair> canonicalQueryPairs(const Json& query) { return canonicalQueryPairs(&query); }

// name=value pairs joined with "&", both percent-encoded byte by byte (only the RFC 3986
// unreserved characters kept, "%XX" upper case). Never fails.
std::string canonicalQueryString(const Json* query);
inline std::string canonicalQueryString(const Json& query) { return canonicalQueryString(&query); }

// Whether every value of the query has the defined text above. A fraction, a list inside a list
// or an object has none: the core could not rebuild it, so such a query is never signed.
bool canonicalQueryHasDefinedText(const Json* query);

// Every byte outside the unreserved characters and `kept` as "%XX" (upper-case hexadecimal).
std::string percentEncoded(std::string_view text, std::string_view kept = {});

}  // namespace corvane
