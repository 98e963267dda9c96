#include "tests/support/eventually.hpp"

#include <thread>

namespace corvane::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool staysFalse(const std::function<bool()>& condition, std::chrono::milliseconds window) {
    return !eventually(condition, window);
}

}  // namespace corvane::testing
