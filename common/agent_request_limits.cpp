#include "common/agent_request_limits.hpp"

#include <cstdlib>
#include <string>

namespace corvane {

namespace {

#ifdef CORVANE_TESTING
// A larger divisor would bring the shortest wait below what a loaded test machine needs to answer.
constexpr std::int64_t kLargestTestWaitDivisor = 1000;

std::int64_t testWaitDivisor() {
    const char* text = std::getenv("CORVANE_TEST_AGENT_WAIT_DIVISOR");
    if (text == nullptr) return 1;
    std::string value(text);
    if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos) return 1;
    std::int64_t divisor = std::stoll(value);
    return divisor >= 1 && divisor <= kLargestTestWaitDivisor ? divisor : 1;
}
#endif

}  // namespace

std::int64_t agentWaitMilliseconds(std::int64_t milliseconds) {
#ifdef CORVANE_TESTING
    milliseconds /= testWaitDivisor();
#endif
    return milliseconds;
}

}  // namespace corvane
