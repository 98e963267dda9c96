#pragma once

#include <chrono>
#include <functional>

namespace corvane::testing {

// How long a test waits in real time for something another thread does at once (a queued task,
// a frame on a local socket). Reached only when the code under test is broken, so a fault fails
// the case instead of hanging the suite.
inline constexpr std::chrono::milliseconds kEventuallyLimit{10'000};

// Polls `condition` until it holds or the real-time limit passes, each millisecond at first and
// less often as the wait grows (eventually.cpp); gives its last value.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kEventuallyLimit);

// Gives `condition` a short real-time window to turn true and reports whether it stayed false:
// for checking that something does not happen before its time.
bool staysFalse(const std::function<bool()>& condition, std::chrono::milliseconds window = std::chrono::milliseconds(50));

}  // namespace corvane::testing
