// The setup artifact a device owner pastes in: base64 of the enrollment envelope, its signed
// invitation and the one-time invitation key.
#include <cstddef>
#include <cstdint>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace corvane;

namespace {

// The time the seed maker's manual clock shows, so that seed artifacts are current.
constexpr std::int64_t kNowEpochMs = 1'800'000'000'000;
constexpr std::int64_t kClockSkewMs = 5000;
constexpr std::int64_t kLifetimeMs = 600000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        CorvaneRequesterEnrollmentBootstrap bootstrap =
            corvaneParseRequesterEnrollmentBootstrap(fuzzing::textOf(data, size), kNowEpochMs, kClockSkewMs, kLifetimeMs);
        if (!bootstrap.invitation.is_object() || bootstrap.invitation.contains("signature")) {
            fuzzing::finding("an accepted bootstrap with an invitation that is not the signed one");
        }
    } catch (const CorvaneError&) {
    }
    return 0;
}
