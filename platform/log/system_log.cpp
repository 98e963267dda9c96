#include "platform/log/system_log.hpp"

#include <fcntl.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/clock/clock.hpp"
#include "platform/log/journal_socket.hpp"
#include "platform/text/terminal_text.hpp"

namespace corvane::log {

namespace {

int sendToJournal(const LogRecord& record) {
    return sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=3", "CORVANE_SUBSYSTEM=%s",
                           record.subsystem.c_str(), "CORVANE_CATEGORY=%s", record.category.c_str(), nullptr);
}

// Where the journal's socket is, or in test builds the one CORVANE_TEST_JOURNAL_SOCKET names (a
// path where none listens, for a test of a machine without a journal on one that runs journald).
const char* journalSocketPath() {
#ifdef CORVANE_TESTING
    const char* path = std::getenv("CORVANE_TEST_JOURNAL_SOCKET");
    if (path != nullptr && path[0] == '/') return path;
#endif
    return kJournalSocketPath;
}

// Decided at the process's first record: journald runs before any user's programs start, and its
// socket stays while it runs. The journal library cannot tell: it drops a record no journal takes
// and answers success.
bool journalListens() {
    static const bool listens = journalListensAt(journalSocketPath());
    return listens;
}

std::string lineOfSafeMessage(const std::string& safeMessage, std::int64_t epochMilliseconds) {
    // The journal keeps both facts beside each record; on a terminal shared by the actuator, the
    // browser worker and the scripts that start them, the line must carry them itself.
    return utcMillisecondTimestampText(epochMilliseconds) + " " + text::terminalSafeText(program_invocation_short_name) +
           "[" + std::to_string(::getpid()) + "]: " + safeMessage + "\n";
}

// The record's message as every sink takes it: made safe for a terminal once, here, since messages
// carry what others chose (a record's file name, a peer's path, a core's reason), and a journal
// read on a terminal shows it as it was stored.
LogRecord safeRecord(const LogRecord& record) {
    return {record.subsystem, record.category, text::terminalSafeText(record.message)};
}

// Where no journal takes the record (no journal socket: a container, a machine without systemd),
// the same line goes to standard error, so whoever started the program sees why it refused. One
// write keeps concurrent lines whole.
void writeToStandardError(const LogRecord& record) {
    const std::string line = lineOfSafeMessage(record.message, currentClock().wallMilliseconds());
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

#ifdef CORVANE_TESTING
std::mutex sinkMutex;
std::function<void(const LogRecord&)> testSink;
std::function<int(const LogRecord&)> testJournal;

bool writeToTestFile(const LogRecord& record) {
    const char* path = std::getenv("CORVANE_TEST_LOG_FILE");
    if (path == nullptr || path[0] != '/') return false;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    std::string line = record.message + "\n";
    // O_APPEND keeps concurrent writers' lines whole for lines this short.
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
    return true;
}
#endif

}  // namespace

std::string standardErrorLine(const std::string& message, std::int64_t epochMilliseconds) {
    return lineOfSafeMessage(text::terminalSafeText(message), epochMilliseconds);
}

void writeErrorRecord(const LogRecord& given) {
    const LogRecord record = safeRecord(given);
#ifdef CORVANE_TESTING
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (testSink) {
            testSink(record);
            return;
        }
    }
    if (writeToTestFile(record)) return;
    {
        std::unique_lock<std::mutex> lock(sinkMutex);
        if (testJournal) {
            const std::function<int(const LogRecord&)> journal = testJournal;
            lock.unlock();
            if (journal(record) < 0) writeToStandardError(record);
            return;
        }
    }
#endif
    if (!journalListens() || sendToJournal(record) < 0) writeToStandardError(record);
}

#ifdef CORVANE_TESTING
void setLogSinkForTesting(std::function<void(const LogRecord&)> sink) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    testSink = std::move(sink);
}

void setJournalForTesting(std::function<int(const LogRecord&)> journal) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    testJournal = std::move(journal);
}
#endif

}  // namespace corvane::log
