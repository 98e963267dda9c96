#include "actuator/core_channel/canonical_query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A double that is a whole number inside the 64-bit range is written as that integer, the way
// the JSON writer writes it; this is the only floating-point form with a defined query text.
bool isIntegralDouble(const Json& value) {
    if (!value.is_number_float()) return false;
    const double number = value.get<double>();
    return std::isfinite(number) && std::trunc(number) == number &&
           number >= static_cast<double>(std::numeric_limits<std::int64_t>::min()) &&
           number < static_cast<double>(std::numeric_limits<std::int64_t>::max());
}

bool hasDefinedText(const Json& value) {
    return value.is_null() || value.is_string() || value.is_boolean() || value.is_number_integer() ||
           isIntegralDouble(value);
}

std::string queryText(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number_integer()) return value.dump();
    if (isIntegralDouble(value)) return std::to_string(static_cast<std::int64_t>(value.get<double>()));
    // No defined text: the JSON text, so the URL and the pairs still agree. Such a query is
    // refused before a proof is signed over it.
    try {
        return writeJSON(value);
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string percentEncoded(std::string_view text, std::string_view kept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || (c < 0x80 && kept.find(ch) != std::string_view::npos)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::vector<QueryPair> canonicalQueryPairs(const Json* query) {
    std::vector<QueryPair> pairs;
    if (query == nullptr || !query->is_object()) return pairs;
    for (auto it = query->begin(); it != query->end(); ++it) {
        if (it.value().is_array()) {
            for (const Json& element : it.value()) pairs.emplace_back(it.key(), queryText(element));
        } else {
            pairs.emplace_back(it.key(), queryText(it.value()));
        }
    }
    // std::string compares its chars as unsigned bytes: UTF-8 byte order, which is code-point order.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

std::string canonicalQueryString(const Json* query) {
    std::string out;
    for (const auto& [name, value] : canonicalQueryPairs(query)) {
        if (!out.empty()) out += '&';
        out += percentEncoded(name);
        out += '=';
        out += percentEncoded(value);
    }
    return out;
}

bool canonicalQueryHasDefinedText(const Json* query) {
    if (query == nullptr || !query->is_object()) return true;
    for (const Json& value : *query) {
        if (value.is_array()) {
            if (!std::all_of(value.begin(), value.end(), hasDefinedText)) return false;
        } else if (!hasDefinedText(value)) {
            return false;
        }
    }
    return true;
}

}  // namespace corvane
