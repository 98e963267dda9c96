/*
 * Turns a failed reset stage into a CorvaneError and reads it back from a caught exception.
 * Writers and readers share one domain string, so an exception of another type or domain reads
 * back as nullopt.
 */
#include "actuator/service/reset_failure.hpp"

#include <array>
#include <utility>

namespace corvane {

namespace {

inline constexpr const char* kResetFailureDomain = "CorvaneRequesterResetFailure";

// A stage without a row here gets reasonCode's fallback text and cannot be read back by
// requesterResetFailure.
constexpr std::array<std::pair<RequesterResetFailure, std::string_view>, 4> kFailures{{
    {RequesterResetFailure::deviceOwnerAuthentication, "requester_device_owner_authentication_failed"},
    {RequesterResetFailure::exactUseReset, "requester_exact_use_reset_failed"},
    {RequesterResetFailure::machineIdentityCleanup, "requester_machine_identity_cleanup_failed"},
    {RequesterResetFailure::lifecycleReset, "requester_lifecycle_reset_failed"},
}};

}  // namespace

std::string_view reasonCode(RequesterResetFailure failure) {
    for (const auto& [candidate, code] : kFailures) {
        if (candidate == failure) return code;
    }
    return "requester_reset_internal_failure";
}

CorvaneError requesterResetError(RequesterResetFailure failure) {
    return CorvaneError(kResetFailureDomain, static_cast<std::int64_t>(failure), std::string(reasonCode(failure)));
}

std::optional<RequesterResetFailure> requesterResetFailure(const std::exception& error) {
    const auto* ours = dynamic_cast<const CorvaneError*>(&error);
    if (ours == nullptr || ours->domain() != kResetFailureDomain) return std::nullopt;
    // Code 16 has no row in the table, whose codes run from 0 to 3, so it is matched before the
    // search.
    if (ours->code() == kDeviceOwnerUnaskableCode) return RequesterResetFailure::deviceOwnerAuthentication;
    for (const auto& [failure, code] : kFailures) {
        // Comparing with known stages, not casting, keeps a code such as 7 from becoming an
        // invalid enum value.
        if (static_cast<std::int64_t>(failure) == ours->code()) return failure;
    }
    return std::nullopt;
}

CorvaneError deviceOwnerUnaskableError(const std::string& why) {
    return CorvaneError(kResetFailureDomain, kDeviceOwnerUnaskableCode, why);
}

std::optional<std::string> deviceOwnerUnaskableReason(const std::exception& error) {
    const auto* ours = dynamic_cast<const CorvaneError*>(&error);
    // A plain deviceOwnerAuthentication error carries code 0, so it gives no reason here.
    if (ours == nullptr || !ours->is(kResetFailureDomain, kDeviceOwnerUnaskableCode)) return std::nullopt;
    return ours->description();
}

}  // namespace corvane
