#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/actuator_service_program.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace corvane {
namespace {

// The reader's status for what it refused.
constexpr int kRefused = 125;
// How long the reader may take past its --seconds to end what it started: its margin, and as much
// again for a machine running the suite under the sanitizers.
constexpr double kEndingAllowanceSeconds = 2.5;
// How long a run is waited for before the test gives up on it (and fails).
constexpr int kWatchdogMilliseconds = 15000;

struct ReaderRun {
    bool returned = false;
    int exitStatus = -1;
    // The signal that ended it, else 0.
    int signal = 0;
    std::string output;
    std::string errors;
    double seconds = 0;
};

// Where the reader starts: its working directory (else the test's), its standard error (else a
// pipe the run collects). It always starts in a session of its own without a controlling terminal,
// as the run command's reader does where no terminal started it. `started`, when given, is called
// with its pid once it runs.
struct ReaderStart {
    std::string directory;
    int errors = -1;
    std::function<void(pid_t)> started;
};

// Runs the reader and collects what it wrote until it has exited: what a process it started still
// holds open is not waited for. Not returned within the watchdog's time, it is killed.
ReaderRun runReader(const std::vector<std::string>& arguments, const ReaderStart& start = {}) {
    std::vector<std::string> words{CORVANE_BOUNDED_READ_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, start.errors >= 0 ? start.errors : err[1], 2);
    if (!start.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, start.directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    ReaderRun run;
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return run;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (start.started) start.started(pid);
    std::string* collected[2] = {&run.output, &run.errors};
    bool open[2] = {true, true};
    for (;;) {
        pollfd watched[3] = {{open[0] ? out[0] : -1, POLLIN, 0}, {open[1] ? err[0] : -1, POLLIN, 0},
                             {run.returned ? -1 : pidfd, POLLIN, 0}};
        const int timeout = run.returned ? 0
                                         : static_cast<int>(kWatchdogMilliseconds -
                                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::steady_clock::now() - began)
                                                                .count());
        const int ready = ::poll(watched, 3, std::max(timeout, 0));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        for (int index = 0; index < 2; ++index) {
            if (watched[index].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(watched[index].fd, buffer, sizeof buffer);
            if (got > 0) collected[index]->append(buffer, static_cast<size_t>(got));
            if (got <= 0) open[index] = false;
        }
        if (watched[2].revents != 0) {
            run.returned = true;
            run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        }
    }
    if (!run.returned) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ::close(pidfd);
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

std::string currentUser() {
    const passwd* account = ::getpwuid(::geteuid());
    return account != nullptr ? account->pw_name : "";
}

// A number is decimal digits alone and within the option's bound: one that overflows, is signed,
// spaced, in another base or out of range is a bad command line, never another number.
TEST(BoundedReadProgram, RefusesEveryNumberOutOfItsRange) {
    const testing::TemporaryDirectory directory;
    const std::string file = directory.path() + "/configuration";
    testing::writeTextFile(file, "{\"held\":true}\n", 0644);
    const std::string user = currentUser();
    const std::vector<std::string> refused{"9223372036854775807", "9223372036854775808", "99999999999999999999",
                                           "0", "-1", "+5", " 5", "5 ", "0x10", "1e3", ""};
    struct Option {
        std::string name;
        std::string beyond;
    };
    for (const Option& option : {Option{"--bytes", "67108865"}, Option{"--seconds", "86401"}}) {
        std::vector<std::string> values = refused;
        values.push_back(option.beyond);
        for (const std::string& value : values) {
            std::vector<std::string> arguments{"--bytes", "100", "--seconds", "10"};
            arguments[option.name == "--bytes" ? 1 : 3] = value;
            for (const std::string word : {"--user", user.c_str(), file.c_str()}) arguments.push_back(word);
            const ReaderRun run = runReader(arguments);
            EXPECT_EQ(run.exitStatus, 2) << option.name << " '" << value << "' read: " << run.output;
            EXPECT_EQ(run.output, "") << option.name << " '" << value << "'";
        }
    }
    const ReaderRun widest = runReader({"--bytes", "67108864", "--seconds", "86400", "--user", user, file});
    EXPECT_EQ(widest.exitStatus, 0) << widest.errors;
    EXPECT_EQ(widest.output, "{\"held\":true}\n");
    const ReaderRun errors = runReader({"--bytes", "100", "--seconds", "10", "--output", "a step", "--errors",
                                        "4294967298", "--", "/bin/echo", "ran"});
    EXPECT_EQ(errors.exitStatus, 2) << errors.output;
}

// Anything but a regular file is refused by the name of what is there, a terminal included (a link
// to /dev/tty, opened where there is no controlling terminal, is not a socket).
TEST(BoundedReadProgram, NamesWhatIsThereInsteadOfARegularFile) {
    const testing::TemporaryDirectory directory;
    const std::string base = directory.path();
    ASSERT_EQ(::symlink("/dev/tty", (base + "/tty").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (base + "/null").c_str()), 0);
    ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((base + "/directory").c_str(), 0700), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = base + "/socket";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    struct Case {
        std::string name;
        std::string kind;
    };
    for (const Case& c : {Case{"tty", "a terminal (a character device)"}, Case{"null", "a character device"},
                          Case{"fifo", "a FIFO"}, Case{"directory", "a directory"}, Case{"socket", "a socket"}}) {
        const std::string file = base + "/" + c.name;
        const ReaderRun run = runReader({"--bytes", "100", "--seconds", "10", "--user", currentUser(), file});
        EXPECT_EQ(run.exitStatus, kRefused) << c.name;
        EXPECT_EQ(run.output, "") << c.name;
        EXPECT_EQ(run.errors, file + " is " + c.kind +
                                  ", not a regular file: this run reads nothing else of the user " + currentUser() +
                                  "'s\n");
    }
    ::close(listener);
}

// Every process whose pid is a line of `pids` has ended; ends any that has not (it is the test's).
void expectAllEnded(const std::string& pids, const std::string& what) {
    const std::string started = testing::readTextFile(pids);
    EXPECT_NE(started, "") << what;
    for (size_t start = 0, end; (end = started.find('\n', start)) != std::string::npos; start = end + 1) {
        const pid_t pid = static_cast<pid_t>(std::stol(started.substr(start, end - start)));
        EXPECT_TRUE(testing::hasEnded(pid)) << what << ": " << pid << " outlived the reader";
        // What an earlier reader left is not left to the rest of the suite.
        ::kill(pid, SIGKILL);
    }
}

// The step's time bound holds for the whole step: one that closes or passes on its standard output
// and goes on, or then stops, is ended when its time is up, with whatever it started (in its
// session or out of it), and the reader returns within its margin; so through the launcher, as the
// run command starts its steps.
TEST(BoundedReadProgram, EndsAStepThatOutlivesItsOutputWhenItsTimeIsUp) {
    const testing::TemporaryDirectory directory;
    const std::string pids = directory.path() + "/pids";
    struct Case {
        std::string name;
        std::vector<std::string> program;
    };
    // Each step writes the pids of itself and of what it started to `pids` first.
    const std::string record = "echo $$ >>" + pids + "; ";
    const std::vector<Case> cases{
        {"closed", {"/bin/sh", "-c", record + "echo partial; exec >&-; sleep 30 & echo $! >>" + pids + "; wait"}},
        {"passed on", {"/bin/sh", "-c", record + "exec >/dev/null; sleep 30"}},
        {"stopped", {"/bin/sh", "-c", record + "exec >&-; kill -STOP $$"}},
        {"left its session",
         {"/bin/sh", "-c", record + "exec >&-; setsid sleep 30 & echo $! >>" + pids + "; wait"}},
        {"launched and stopped",
         {CORVANE_DEVELOPMENT_USER_LAUNCHER_PATH, "PATH=/usr/bin:/bin", "--", "/bin/sh", "-c",
          record + "exec >&-; kill -STOP $$"}},
    };
    for (const Case& c : cases) {
        ::unlink(pids.c_str());
        std::vector<std::string> arguments{"--bytes", "100", "--seconds", "1", "--output", c.name, "--"};
        arguments.insert(arguments.end(), c.program.begin(), c.program.end());
        const ReaderRun run = runReader(arguments);
        EXPECT_TRUE(run.returned) << c.name << ": still waiting after " << kWatchdogMilliseconds << " ms";
        EXPECT_LT(run.seconds, 1 + kEndingAllowanceSeconds) << c.name;
        EXPECT_EQ(run.exitStatus, kRefused) << c.name;
        EXPECT_EQ(run.errors, c.name + " did not finish within 1 s\n") << c.name;
        EXPECT_EQ(run.output, "") << c.name;
        expectAllEnded(pids, c.name);
    }
}

// The run command's Ctrl-C or TERM ends the reader at any step: the step and whatever it started
// end with it, one that left its session included, and the reader ends as the signal would have.
TEST(BoundedReadProgram, ASignalEndsTheStepWithEverythingItStarted) {
    const testing::TemporaryDirectory directory;
    const std::string pids = directory.path() + "/pids";
    const std::string step = "echo $$ >>" + pids + "; exec >&-; setsid sleep 30 & echo $! >>" + pids + "; wait";
    ReaderStart start;
    start.started = [&](pid_t reader) {
        // Both pids written: the step has started what it starts.
        for (int look = 0; look < 5000; ++look) {
            const std::string written = ::access(pids.c_str(), F_OK) == 0 ? testing::readTextFile(pids) : "";
            if (std::count(written.begin(), written.end(), '\n') == 2) break;
            ::usleep(1000);
        }
        ::kill(reader, SIGTERM);
    };
    const ReaderRun run =
        runReader({"--bytes", "100", "--seconds", "60", "--output", "a step", "--", "/bin/sh", "-c", step}, start);
    EXPECT_TRUE(run.returned);
    EXPECT_EQ(run.signal, SIGTERM);
    expectAllEnded(pids, "signalled");
}

// The account the root tests read as (scripts/test makes it).
constexpr const char* kReadingUser = "corvane-test";

// Root's reader reads as the user what the user could read, and nothing more: a link the user
// planted to a link of the reader's own in /proc (its working directory, beneath a directory of
// root's the user cannot pass; its standard error, root's own file) reads nothing, while a link to
// a file the user can read reads as before.
TEST(BoundedReadProgram, ReadsNothingThroughItsOwnLinksInProc) {
    const testing::TemporaryDirectory roots;
    ASSERT_EQ(::chmod(roots.path().c_str(), 0700), 0);
    const std::string open = roots.path() + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    testing::writeTextFile(open + "/secret", "root's secret\n", 0644);
    const std::string errorsFile = roots.path() + "/errors";
    testing::writeTextFile(errorsFile, "root's errors\n", 0644);
    // The user's own directory, where its links are.
    const testing::TemporaryDirectory users("/tmp");
    ASSERT_EQ(::chmod(users.path().c_str(), 0755), 0);
    testing::writeTextFile(users.file("readable"), "the user's\n", 0644);
    struct Case {
        std::string link;
        std::string target;
        int exitStatus;
        std::string output;
    };
    for (const Case& c : {Case{"to-cwd", "/proc/self/cwd/secret", kRefused, ""},
                          Case{"to-errors", "/proc/self/fd/2", kRefused, ""},
                          Case{"to-a-file", users.file("readable"), 0, "the user's\n"}}) {
        ASSERT_EQ(::symlink(c.target.c_str(), users.file(c.link).c_str()), 0);
        const int errors = ::open(errorsFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(errors, 0);
        const ReaderRun run = runReader({"--bytes", "100", "--seconds", "10", "--user", kReadingUser, users.file(c.link)},
                                        ReaderStart{open, errors, {}});
        ::close(errors);
        EXPECT_EQ(run.exitStatus, c.exitStatus) << c.link;
        EXPECT_EQ(run.output, c.output) << c.link;
    }
    EXPECT_EQ(testing::readTextFile(errorsFile),
              "root's errors\n" + users.file("to-cwd") +
                  " leads through a link of a process's own in /proc or through too many links: this run follows "
                  "neither for the user corvane-test\n" +
                  users.file("to-errors") +
                  " leads through a link of a process's own in /proc or through too many links: this run follows "
                  "neither for the user corvane-test\n");
}

}  // namespace
}  // namespace corvane
