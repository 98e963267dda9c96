#pragma once

// The whole number an option of the development tools takes: decimal digits alone (no sign, space
// or base), within [least, most]; else none. Shared by the tools that read numbers root passes.

#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace corvane::tools {

inline std::optional<long long> optionNumber(std::string_view text, long long least, long long most) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || error != std::errc() ||
        end != text.data() + text.size() || value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

}  // namespace corvane::tools
