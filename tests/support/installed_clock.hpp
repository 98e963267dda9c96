#pragma once

#include <memory>

#include "platform/clock/clock.hpp"
#include "platform/clock/manual_clock.hpp"

namespace corvane::testing {

// A manual clock installed for as long as this object lives. As the first member of a fixture it
// is in place before the other members (kits that read the time) are made.
class InstalledManualClock {
public:
    InstalledManualClock() { installClock(clock_); }
    ~InstalledManualClock() { installClock(nullptr); }
    InstalledManualClock(const InstalledManualClock&) = delete;
    InstalledManualClock& operator=(const InstalledManualClock&) = delete;

    ManualClock& operator*() const { return *clock_; }
    ManualClock* operator->() const { return clock_.get(); }
    std::int64_t nowMilliseconds() const { return clock_->wallMilliseconds(); }

private:
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

}  // namespace corvane::testing
