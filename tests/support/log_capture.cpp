/*
 * Collects log messages through a sink installed for the object's life; a mutex guards the list,
 * as other threads may log while a test reads.
 */
#include "tests/support/log_capture.hpp"

#include <algorithm>

#include "platform/log/system_log.hpp"

namespace corvane::testing {

LogCapture::LogCapture() {
    log::setLogSinkForTesting([this](const log::LogRecord& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(record.message);
    });
}

// The sink captured `this`, so it is replaced before the members go.
LogCapture::~LogCapture() { log::setLogSinkForTesting({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace corvane::testing
