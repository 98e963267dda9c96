/*
 * Holds the test overrides for toolchain pins and execution limits in function-local statics,
 * created on first use, whose setters replace the whole value, none included, while the getters
 * return references that show any later change.
 */
#include "actuator/exact_use/exact_use_toolchain.hpp"

namespace corvane {

namespace {

std::optional<UseToolchainPinsForTesting>& pins() {
    static std::optional<UseToolchainPinsForTesting> value;
    return value;
}

std::optional<UseExecutionLimits>& limits() {
    static std::optional<UseExecutionLimits> value;
    return value;
}

}  // namespace

void pinToolchainForTesting(std::optional<UseToolchainPinsForTesting> value) { pins() = std::move(value); }
const std::optional<UseToolchainPinsForTesting>& pinnedToolchainForTesting() { return pins(); }
void setExecutionLimitsForTesting(std::optional<UseExecutionLimits> value) { limits() = value; }
const std::optional<UseExecutionLimits>& executionLimitsForTesting() { return limits(); }

}  // namespace corvane
