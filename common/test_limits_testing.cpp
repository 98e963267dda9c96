/*
 * Lowers a caller's limit in place from an environment variable, which is read anew on each call.
 */
#include "common/test_limits.hpp"

#include <cstdlib>
#include <string>

namespace corvane {

#ifdef CORVANE_TESTING
void shortenLimitFromEnvironment(const char* name, std::int64_t& limit) {
    const char* value = std::getenv(name);
    if (value == nullptr) return;
    try {
        std::size_t used = 0;
        long long parsed = std::stoll(value, &used);
        // stoll stops at the first character it cannot use: "30x" parses as 30 with 2 of 3
        // characters used, so it is ignored.
        if (used == std::string(value).size() && parsed >= 0 && parsed < limit) limit = parsed;
    } catch (...) {
        // Not a number: the limit stays.
    }
}
#endif

}  // namespace corvane
