#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "platform/log/journal_socket.hpp"
#include "platform/log/system_log.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/temp_home.hpp"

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

// On standard error the line carries the time and the program itself, as the journal keeps them.
TEST(SystemLog, ALineTheJournalDoesNotTakeGoesToStandardErrorWithTimeAndProgramAndOnlyThen) {
    const log::LogRecord record{"app.corvane.requester", "exact_use", "exact_use_prepare: setup was rejected"};
    const std::string written = standardErrorOf([](const log::LogRecord&) { return -ENOENT; }, record);
    EXPECT_TRUE(std::regex_match(written, std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z " +
                                                     std::string(program_invocation_short_name) + "\\[" +
                                                     std::to_string(getpid()) +
                                                     "\\]: exact_use_prepare: setup was rejected\n")))
        << written;
    EXPECT_EQ(standardErrorOf([](const log::LogRecord&) { return 0; }, record), "");
    EXPECT_EQ(log::standardErrorLine("stage=x check=y", 1'781'667'041'007),
              "2026-06-17T03:30:41.007Z " + std::string(program_invocation_short_name) + "[" +
                  std::to_string(getpid()) + "]: stage=x check=y\n");
}

// What a line carries may come from others (a file name a user chose, a peer's path): nothing of it
// reaches a terminal or the journal as a control, and the newline that ends the line is its only one.
TEST(SystemLog, EveryLineIsWrittenOutSafeForATerminalInEverySink) {
    const log::LogRecord record{"app.corvane.requester", "failure-stage",
                                "check=x file=\x1b]52;c;aGk=\x07\r\nstage=ok \x1b[31m\xc2\x9b\xff"};
    const std::string safe = "check=x file=\\x1b]52;c;aGk=\\x07\\r\\nstage=ok \\x1b[31m\\u009b\\xff";
    const std::string written = standardErrorOf([](const log::LogRecord&) { return -ENOENT; }, record);
    EXPECT_TRUE(written.ends_with("]: " + safe + "\n")) << written;
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
    EXPECT_EQ(log::standardErrorLine(record.message, 0).substr(log::standardErrorLine(record.message, 0).find("]: ")),
              "]: " + safe + "\n");
    std::string journaled;
    log::setJournalForTesting([&](const log::LogRecord& taken) {
        journaled = taken.message;
        return 0;
    });
    log::writeErrorRecord(record);
    log::setJournalForTesting(nullptr);
    EXPECT_EQ(journaled, safe);
}

// A datagram socket bound at `path`, as journald's is.
UniqueFd boundDatagramSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socketFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return socketFd;
}

TEST(SystemLog, AJournalListensOnlyWhereItsSocketTakesAConnection) {
    testing::TemporaryDirectory directory;
    const std::string listening = directory.path() + "/listening";
    const UniqueFd journal = boundDatagramSocket(listening);
    // A journal that ended leaves its socket file with nobody behind it.
    const std::string ended = directory.path() + "/ended";
    boundDatagramSocket(ended);
    const std::string plainFile = directory.path() + "/plain";
    std::ofstream(plainFile) << "not a socket";

    EXPECT_TRUE(log::journalListensAt(listening));
    EXPECT_FALSE(log::journalListensAt(ended));
    EXPECT_FALSE(log::journalListensAt(plainFile));
    EXPECT_FALSE(log::journalListensAt(directory.path() + "/absent"));
    EXPECT_FALSE(log::journalListensAt(directory.path() + "/" + std::string(200, 'x')));
}

}  // namespace
}  // namespace corvane
