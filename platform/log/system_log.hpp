#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvane::log {

struct LogRecord {
    std::string subsystem;
    std::string category;
    std::string message;
};

// Writes one error-level record to the journal. The message goes in as data, never as a format,
// and made safe for a terminal (text::terminalSafeText) in every sink: no line can move a cursor,
// set a title or the clipboard, or start another line.
// Where no journal listens on its socket, or the journal refuses the record, the message goes to
// standard error as one line instead.
void writeErrorRecord(const LogRecord& record);

// The line a record takes on standard error: the time (UTC, to the millisecond), the program's
// name and process id, then the message, as "2026-12-17T03:29:41.123Z
// corvane-requester-actuator[4242]: stage=… check=…\n", the name and the message made safe for a
// terminal, so the newline at its end is its only one.
std::string standardErrorLine(const std::string& message, std::int64_t epochMilliseconds);

#ifdef CORVANE_TESTING
// Replaces the journal for the whole process (in-memory sinks of the unit tests); an empty
// function restores it. Black-box tests of the programs set CORVANE_TEST_LOG_FILE instead, and
// every record is then appended to that file as one line.
void setLogSinkForTesting(std::function<void(const LogRecord&)> sink);
// Replaces the journal itself (the sender, answering as sd_journal_send does: negative when the
// record was not taken); an empty function restores it.
void setJournalForTesting(std::function<int(const LogRecord&)> journal);
#endif

}  // namespace corvane::log
