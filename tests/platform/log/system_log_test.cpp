#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/log/system_log.hpp"

namespace corvane {
namespace {

// What one record written with `journal` standing in for the journal puts on standard error.
std::string standardErrorOf(int (*journal)(const log::LogRecord&), const log::LogRecord& record) {
    log::setJournalForTesting(journal);
    int pipeEnds[2];
    EXPECT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    const int saved = dup(STDERR_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    log::writeErrorRecord(record);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipeEnds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    log::setJournalForTesting(nullptr);
    return text;
}

TEST(SystemLog, ALineTheJournalDoesNotTakeGoesToStandardErrorAndOnlyThen) {
    const log::LogRecord record{"app.corvane.requester", "exact_use", "exact_use_prepare: setup was rejected"};
    EXPECT_EQ(standardErrorOf([](const log::LogRecord&) { return -ENOENT; }, record),
              "exact_use_prepare: setup was rejected\n");
    EXPECT_EQ(standardErrorOf([](const log::LogRecord&) { return 0; }, record), "");
}

}  // namespace
}  // namespace corvane
