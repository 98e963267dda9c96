#pragma once

#include <cstdint>
#include <optional>

namespace corvane {

// a − b for times in milliseconds; none when the difference leaves the 64-bit range, so a time
// window check fails instead of wrapping into the window.
inline std::optional<std::int64_t> millisecondDifference(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
    return result;
}

}  // namespace corvane
