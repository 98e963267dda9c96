#pragma once

#include <functional>
#include <string>

namespace corvane::log {

struct LogRecord {
    std::string subsystem;
    std::string category;
    std::string message;
};

// Writes one error-level record to the journal. The message goes in as data, never as a format.
void writeErrorRecord(const LogRecord& record);

#ifdef CORVANE_TESTING
// Replaces the journal for the whole process (in-memory sinks of the unit tests); an empty
// function restores it. Black-box tests of the programs set CORVANE_TEST_LOG_FILE instead, and
// every record is then appended to that file as one line.
void setLogSinkForTesting(std::function<void(const LogRecord&)> sink);
#endif

}  // namespace corvane::log
