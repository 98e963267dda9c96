/*
 * Takes a descriptor number out of an argument vector, giving no value for whatever does not fit.
 * The vector is matched by count and position first, and only then is its last word parsed digit
 * by digit.
 */
#include "common/lifecycle_client_arguments.hpp"

#include <cstdint>
#include <limits>

namespace corvane {

std::optional<int> parseRequestDescriptor(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a magnitude that may reach one past the largest int, the most negative one.
    constexpr std::int64_t kLargestMagnitude = std::int64_t{std::numeric_limits<int>::max()} + 1;
    std::int64_t magnitude = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        magnitude = magnitude * 10 + (digit - '0');
        // Tested after each digit, so the 64-bit magnitude cannot overflow however long the text
        // is: "2147483649" stops here, while "2147483648" gets through and is refused below as
        // greater than the largest int.
        if (magnitude > kLargestMagnitude) return std::nullopt;
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int>::max() || value <= 2) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> lifecycleClientRequestDescriptor(const std::vector<std::string>& argumentsAfterProgram) {
    if (argumentsAfterProgram.size() != 3 || argumentsAfterProgram[0] != kLifecycleClientArgument ||
        argumentsAfterProgram[1] != kRequestDescriptorArgument) {
        return std::nullopt;
    }
    return parseRequestDescriptor(argumentsAfterProgram[2]);
}

}  // namespace corvane
