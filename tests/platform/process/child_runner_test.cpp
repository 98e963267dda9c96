#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process/child_runner.hpp"
#include "platform/process/pinned_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane::process {
namespace {

using namespace std::chrono_literals;
using Ending = ChildOutcome::Ending;

void writeExecutable(const std::string& path, const std::string& content, mode_t mode = 0755) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

std::string text(const SecretBytes& bytes) { return textOf(bytes.bytes()); }

class ChildRunner : public ::testing::Test {
protected:
    void SetUp() override {
        // As every program does at start: a child that stops reading is an EPIPE, not our death.
        ::signal(SIGPIPE, SIG_IGN);
        std::filesystem::copy_file(CORVANE_TEST_CHILD_PROBE_PATH, probePath);
    }

    ChildOutcome run(std::vector<std::string> arguments, const std::function<void(ChildRequest&)>& adjust = {}) {
        OpenedExecutable program = openExecutable(probePath);
        ChildRequest request;
        request.program = program.fd.get();
        arguments.insert(arguments.begin(), "probe");
        request.arguments = arguments;
        request.deadline = 60s;
        request.outputLimit = 1 << 20;
        request.errorLimit = 1 << 20;
        if (adjust) adjust(request);
        return runChild(request);
    }

    testing::TemporaryDirectory directory;
    std::string probePath = directory.file("probe");
};

TEST_F(ChildRunner, RunsTheFileItWasGivenNotWhatItsPathNamesLater) {
    OpenedExecutable program = openExecutable(probePath);
    const std::string replacement = directory.file("replacement");
    writeExecutable(replacement, "#!/bin/sh\necho replaced\n");
    ASSERT_EQ(std::rename(replacement.c_str(), probePath.c_str()), 0);
    ChildRequest request;
    request.program = program.fd.get();
    request.arguments = {"probe", "print", "the checked file"};
    request.deadline = 60s;
    request.outputLimit = 100;
    ChildOutcome outcome = runChild(request);
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_EQ(text(outcome.output), "the checked file");

    // A link is never followed to the file it names.
    const std::string link = directory.file("link");
    std::filesystem::create_symlink(CORVANE_TEST_CHILD_PROBE_PATH, link);
    EXPECT_EQ(testing::thrownError([&] { openExecutable(link); }), "NSPOSIXErrorDomain#" + std::to_string(ELOOP));
}

TEST_F(ChildRunner, OnlyARegularFileIsOpenedAsAProgram) {
    // A FIFO opened for reading would wait for a writer or tell one that a reader came; a device
    // open can act on the device. Neither is opened at all.
    const std::string fifo = directory.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
    for (const std::string& path : {fifo, std::string("/dev/null"), directory.path()}) {
        EXPECT_EQ(testing::thrownError([&] { openExecutable(path); }), "NSPOSIXErrorDomain#" + std::to_string(EACCES))
            << path;
    }
    OpenedExecutable regular = openExecutable(probePath);
    EXPECT_TRUE(S_ISREG(regular.status.st_mode));
    EXPECT_EQ(::fcntl(regular.fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(::fcntl(regular.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(ChildRunner, TheChildHoldsOnlyItsStandardStreamsAndThePassedDescriptors) {
    UniqueFd inheritable(::open("/dev/null", O_RDONLY));  // not close-on-exec
    ASSERT_TRUE(inheritable.valid());
    EXPECT_EQ(text(run({"fds"}).output), "0 1 2");
    UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(text(run({"fds"}, [&](ChildRequest& r) { r.passedDescriptors = {passed.get()}; }).output), "0 1 2 3");
    // A script keeps its own descriptor, the only way its interpreter reads the checked file.
    writeExecutable(probePath, "#!/bin/sh\necho \"script $0\"\n");
    ChildOutcome script = run({});
    EXPECT_EQ(script.ending, Ending::exited);
    EXPECT_EQ(text(script.output), "script /dev/fd/3\n");
}

TEST_F(ChildRunner, EnvironmentSignalsAndInputStartClean) {
    ChildEnvironment environment;
    environment.set("CORVANE_PROBE", "first");
    environment.set("CORVANE_PROBE", "second value");
    EXPECT_EQ(text(run({"env", "CORVANE_PROBE"}, [&](ChildRequest& r) { r.environment = &environment.entries(); }).output),
              "second value");
    EXPECT_EQ(text(run({"env", "HOME"}).output), "<unset>");
    // SIGPIPE is ignored here and must not stay ignored in the child.
    EXPECT_EQ(text(run({"sigpipe"}).output), "default");
    // Without input the child reads /dev/null: an empty input.
    EXPECT_NE(text(run({"echo-result"}).output).find("\"received\":,"), std::string::npos);
}

// The command's environment reaches the command alone: its keeper, which outlives the exec by the
// whole job, has none that another process of the user (here the command, reading its parent's)
// could read. An environment larger than a pipe's buffer arrives whole.
TEST_F(ChildRunner, TheEnvironmentReachesTheCommandAloneAndWhole) {
    writeExecutable(probePath, "#!/bin/sh\n"
                               "if keeper=$(tr '\\0' '\\n' </proc/$PPID/environ 2>/dev/null); then\n"
                               "  echo \"keeper: [$keeper]\"\n"
                               "else echo 'keeper: closed'; fi\n"
                               "echo \"own: ${#CORVANE_PROBE}\"\n");
    ChildEnvironment environment;
    environment.set("CORVANE_PROBE", std::string(100000, 's'));
    const std::string seen =
        text(run({}, [&](ChildRequest& r) { r.environment = &environment.entries(); }).output);
    EXPECT_EQ(seen, "keeper: []\nown: 100000\n");
}

// A started job dropped before it runs never starts its command, and leaves nothing running.
TEST_F(ChildRunner, AJobCalledOffBeforeItRunsNeverStartsItsCommand) {
    const std::string evidence = directory.file("ran");
    writeExecutable(probePath, "#!/bin/sh\necho ran >\"" + evidence + "\"\n");
    OpenedExecutable program = openExecutable(probePath);
    ChildRequest request;
    request.program = program.fd.get();
    request.arguments = {"probe"};
    request.deadline = 60s;
    { StartedChild calledOff = startChild(request); }
    EXPECT_FALSE(std::filesystem::exists(evidence));
    // The same request, run, does start it.
    startChild(request).run();
    EXPECT_TRUE(std::filesystem::exists(evidence));
}

TEST_F(ChildRunner, InputAndOutputLargerThanAPipeFlowAtOnce) {
    const std::string body = "\"" + std::string(300000, 'i') + "\"";
    SecretBytes input(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    ChildOutcome outcome = run({"echo-result"}, [&](ChildRequest& r) { r.input = &input; });
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_FALSE(outcome.inputRefused);
    EXPECT_NE(text(outcome.output).find(body), std::string::npos);
}

TEST_F(ChildRunner, OutputIsBoundedWhileItIsRead) {
    ChildOutcome outcome = run({"bytes", "3000000"}, [](ChildRequest& r) { r.outputLimit = 1000; });
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_EQ(outcome.output.size(), 1000u);
    EXPECT_TRUE(outcome.outputExceeded);
    ChildOutcome errors = run({"error-bytes", "200000"}, [](ChildRequest& r) { r.errorLimit = 10; });
    EXPECT_EQ(errors.errorOutput.size(), 10u);
    EXPECT_TRUE(errors.errorOutputExceeded);
    EXPECT_FALSE(errors.outputExceeded);
    ChildOutcome exact = run({"bytes", "1000"}, [](ChildRequest& r) { r.outputLimit = 1000; });
    EXPECT_EQ(exact.output.size(), 1000u);
    EXPECT_FALSE(exact.outputExceeded);
}

TEST_F(ChildRunner, AChildThatNeverReadsItsInputIsAnEndedPipe) {
    SecretBytes input(Bytes(1 << 20, 'i'));
    ChildOutcome outcome = run({"exit", "0"}, [&](ChildRequest& r) { r.input = &input; });
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(outcome.inputRefused);
}

TEST_F(ChildRunner, EndingsAreToldApart) {
    ChildOutcome exited = run({"exit", "3"});
    EXPECT_EQ(exited.ending, Ending::exited);
    EXPECT_EQ(exited.exitStatus, 3);
    ChildOutcome signaled = run({"signal", std::to_string(SIGSEGV)});
    EXPECT_EQ(signaled.ending, Ending::signaled);
    EXPECT_EQ(signaled.signal, SIGSEGV);
    // A hung child is stopped at its deadline; one that ignores SIGTERM is killed after the grace.
    const auto shortLimits = [](ChildRequest& r) {
        r.deadline = 200ms;
        r.terminationGrace = 200ms;
    };
    EXPECT_EQ(run({"hang"}, shortLimits).ending, Ending::timedOut);
    EXPECT_EQ(run({"hang-ignoring-term"}, shortLimits).ending, Ending::timedOut);
}

TEST_F(ChildRunner, ADescendantHoldingThePipeAfterTheChildExitedIsKilled) {
    ChildOutcome outcome = run({"lingering-grandchild"}, [](ChildRequest& r) { r.lingeringGrace = 200ms; });
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(outcome.descendantKilled);
    EXPECT_EQ(text(outcome.output), "child done");
}

// The pid a probe wrote to the file.
pid_t writtenPid(const std::string& path) {
    pid_t pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

// Waits (at most `bound`) for the end of a process of the caller's own: true when it ended.
bool endsWithin(pid_t pid, std::chrono::milliseconds bound) {
    UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!watch.valid()) return errno == ESRCH;
    pollfd ended{watch.get(), POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(bound.count())) == 1;
}

TEST_F(ChildRunner, ADaemonTheCommandLeavesBehindEndsWithTheJobAndIsReaped) {
    const std::string pidFile = directory.file("daemon.pid");
    ChildOutcome outcome = run({"daemon", pidFile});
    EXPECT_EQ(outcome.ending, Ending::exited);
    EXPECT_EQ(text(outcome.output), "daemon started");
    const pid_t daemon = writtenPid(pidFile);
    ASSERT_GT(daemon, 0);
    // Gone entirely, not a zombie: the job's keeper reaped it, and nothing was handed to us.
    EXPECT_EQ(::kill(daemon, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildRunner, TheCommandDiesWithTheProcessThatStartedItOrWithItsKeeper) {
    // This test process takes the orphans, so it can see how they ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const bool killKeeper : {false, true}) {
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t starter = ::fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            ::close(started[0]);
            run({"pid-then-hang"}, [&](ChildRequest& r) { r.passedDescriptors = {started[1]}; });
            ::_exit(0);
        }
        ::close(started[1]);
        char written[64] = {};
        ASSERT_GT(::read(started[0], written, sizeof written - 1), 0);
        ::close(started[0]);
        char* rest = nullptr;
        const pid_t command = static_cast<pid_t>(std::strtol(written, &rest, 10));
        const pid_t keeper = static_cast<pid_t>(std::strtol(rest, nullptr, 10));
        ASSERT_GT(command, 0);
        ::kill(killKeeper ? keeper : starter, SIGKILL);
        const bool ended = endsWithin(command, 10s);
        EXPECT_TRUE(ended) << "the command outlived its " << (killKeeper ? "keeper" : "starter");
        if (!ended) ::kill(command, SIGKILL);
        // Reaped here or by its keeper: either way it is gone.
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        EXPECT_EQ(::kill(command, 0), -1);
    }
}

TEST_F(ChildRunner, LaunchFailuresThrowAndLeaveNothingRunning) {
    EXPECT_EQ(testing::thrownError([&] { run({"exit", "0"}, [](ChildRequest& r) { r.workingDirectory = "/nonexistent/dir"; }); }),
              "NSPOSIXErrorDomain#" + std::to_string(ENOENT));
    writeExecutable(probePath, "#!/bin/sh\nexit 0\n", 0644);
    if (::geteuid() != 0) {
        EXPECT_EQ(testing::thrownError([&] { run({}); }), "NSPOSIXErrorDomain#" + std::to_string(EACCES));
    }
}

// What the exec would refuse and can be known ahead is refused when the job starts, before its
// caller spends anything on it: a file that is neither an ELF image nor a script, a string longer
// than an exec carries, an environment larger than the exec's room (checked by the caller with the
// sizes it knows, and again when the job runs).
TEST_F(ChildRunner, WhatTheExecWouldRefuseFailsWhenTheJobStarts) {
    const std::string e2big = "NSPOSIXErrorDomain#" + std::to_string(E2BIG);
    auto started = [&](const std::string& path, std::vector<std::string> arguments) {
        return testing::thrownError([&] {
            OpenedExecutable program = openExecutable(path);
            ChildRequest request;
            request.program = program.fd.get();
            request.arguments = std::move(arguments);
            StartedChild job = startChild(request);
        });
    };
    const std::string notes = directory.file("notes.txt");
    writeExecutable(notes, "neither an image nor a script\n");
    const std::string empty = directory.file("empty");
    writeExecutable(empty, "");
    EXPECT_EQ(started(notes, {"notes"}), "NSPOSIXErrorDomain#" + std::to_string(ENOEXEC));
    EXPECT_EQ(started(empty, {"empty"}), "NSPOSIXErrorDomain#" + std::to_string(ENOEXEC));
    EXPECT_EQ(started(probePath, {"probe", std::string(32 * 4096, 'a')}), e2big);
    EXPECT_EQ(started(probePath, {"probe", std::string(32 * 4096 - 1, 'a')}), "");
    writeExecutable(directory.file("script"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(started(directory.file("script"), {"script"}), "");

    const std::vector<std::string> arguments{"probe", "exit", "0"};
    const std::pair<const char*, std::vector<std::size_t>> environments[] = {
        {"", {100, 32 * 4096}},
        {"E2BIG", {100, 32 * 4096 + 1}},
        {"", std::vector<std::size_t>(15, 128 * 1024)},
        {"E2BIG", std::vector<std::size_t>(17, 128 * 1024)},
    };
    const OpenedExecutable probe = openExecutable(probePath);
    for (const auto& [expected, sizes] : environments) {
        EXPECT_EQ(testing::thrownError([&] { checkExecFits(probe.fd.get(), arguments, sizes); }), *expected ? e2big : "")
            << sizes.size();
    }
    // The bound the caller checked is the one the exec meets: an environment just inside it runs.
    ChildEnvironment large;
    for (int entry = 0; entry < 15; ++entry) large.set("V" + std::to_string(entry), std::string(128 * 1024 - 8, 'v'));
    ChildOutcome outcome = run({"env", "V14"}, [&](ChildRequest& r) { r.environment = &large.entries(); });
    EXPECT_EQ(text(outcome.output), std::string(128 * 1024 - 8, 'v'));
}

// For a command that opens no listener, SIGUSR1 does nothing from the command's fork on: jobs
// started while SIGUSR1 is sent again and again to every command's process under their keepers, from
// the fork to the exec, all run to their end.
TEST_F(ChildRunner, ASigusr1BeforeTheExecOfACommandThatOpensNoListenerDoesNothing) {
    constexpr int kJobs = 200;
    std::atomic<bool> starting{true};
    const std::string keepers = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
    // The pids a children file lists.
    const auto childrenIn = [](const std::string& path) {
        std::vector<pid_t> pids;
        std::ifstream list(path);
        for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
        return pids;
    };
    std::thread sender([&] {
        while (starting.load()) {
            for (const pid_t keeper : childrenIn(keepers)) {
                const std::string commands = "/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) + "/children";
                // A keeper's child is the command's process; pinned, and still the keeper's child
                // after, so the signal reaches no process that took a reused pid meanwhile.
                for (const pid_t command : childrenIn(commands)) {
                    const UniqueFd pinned = openPidfd(command);
                    std::ifstream stat("/proc/" + std::to_string(command) + "/stat");
                    std::string field;
                    while (stat >> field && field.back() != ')') {
                    }
                    pid_t parent = 0;
                    stat >> field >> parent;
                    if (pinned.valid() && parent == keeper) {
                        ::syscall(SYS_pidfd_send_signal, pinned.get(), SIGUSR1, nullptr, 0);
                    }
                }
            }
        }
    });
    int ended = 0;
    for (int job = 0; job < kJobs; ++job) {
        try {
            const ChildOutcome outcome = run({"exit", "0"}, [](ChildRequest& request) { request.opensNoListener = true; });
            if (outcome.ending != ChildOutcome::Ending::exited || outcome.exitStatus != 0) ++ended;
        } catch (const CorvaneError&) {
            ++ended;
        }
    }
    starting.store(false);
    sender.join();
    EXPECT_EQ(ended, 0) << "of " << kJobs << " jobs";
}

// Under a stack limit that leaves a program no room for its start after the exec (/bin/true dies of
// SIGSEGV under 12 KiB with a few strings), a command is refused before anything is spent on it,
// whatever its strings, saying why; a limit with room passes the same strings. Checked in a fork,
// under the limit the command would inherit.
TEST_F(ChildRunner, AStackLimitThatLeavesACommandNoRoomToStartIsRefused) {
    const OpenedExecutable program = openExecutable("/bin/true");
    const std::pair<rlim_t, const char*> limits[] = {
        {12 * 1024, "refused"}, {16 * 1024, "refused"}, {32 * 1024, "refused"}, {64 * 1024, "fits"}};
    for (const auto& [limit, expected] : limits) {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit stack {};
            ::getrlimit(RLIMIT_STACK, &stack);
            stack.rlim_cur = limit;
            if (::setrlimit(RLIMIT_STACK, &stack) != 0) ::_exit(90);
            std::string said = "fits";
            try {
                checkExecFits(program.fd.get(), {"/bin/true"}, {3500, 100});
            } catch (const CorvaneError& error) {
                said = error.domain() + "#" + std::to_string(error.code()) + " " + error.description();
            }
            (void)!::write(report[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(report[1]);
        std::string said;
        char buffer[512];
        for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(count));
        ::close(report[0]);
        ::waitpid(child, nullptr, 0);
        SCOPED_TRACE(std::to_string(limit / 1024) + " KiB");
        if (std::string(expected) == "fits") {
            EXPECT_EQ(said, "fits");
        } else {
            EXPECT_TRUE(said.starts_with("NSPOSIXErrorDomain#" + std::to_string(E2BIG)) &&
                        said.find("stack limit") != std::string::npos)
                << said;
        }
    }
}

// A fork refused under a process limit (EAGAIN) is known when the job starts: the command's process
// exists before startChild returns, or the job fails there with nothing left running. Shown in a
// process of a user of its own with room for itself and the keeper only.
TEST_F(ChildRunner, ACommandWhoseProcessCannotBeMadeFailsWhenTheJobStarts) {
    ASSERT_EQ(::geteuid(), 0u) << "a process limit binds only a user without privileges";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A user id no account has, so no other process counts against its limit.
        const uid_t user = 2000000000U + static_cast<uid_t>(::getpid() % 100000);
        const rlimit twoProcesses{2, 2};
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0 ||
            ::setrlimit(RLIMIT_NPROC, &twoProcesses) != 0) {
            ::_exit(3);
        }
        // The program open before the fork stays readable through its descriptor.
        try {
            ChildRequest request;
            request.program = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
            request.arguments = {"idle"};
            StartedChild job = startChild(request);
            ::_exit(1);
        } catch (const CorvaneError& error) {
            const bool expected = error.code() == EAGAIN &&
                                  error.description().rfind(kCommandNotStarted, 0) == 0;
            ::_exit(expected ? 0 : 2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the job started; 2: another failure; 3: the user could not be taken";
}

}  // namespace
}  // namespace corvane::process
