#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.hpp"

namespace corvane {
namespace {

// What the program started reports of itself: descriptor 3 (what it reads there, or that it is
// closed), its open descriptors, whether it leads a session of its own without a controlling
// terminal, its environment and its working directory.
constexpr const char* kSelfReport =
    "if read -r line <&3; then echo \"3: $line\"; else echo \"3: closed\"; fi 2>/dev/null\n"
    "ls /proc/$$/fd\n"
    "set -- $(sed 's/.*) //' /proc/$$/stat)\n"
    "[ \"$4\" = $$ ] && [ \"$5\" = 0 ] && echo 'own session, no terminal'\n"
    "env | sort\n"
    "pwd\n";

// A directory with no programs in it.
constexpr const char* kNoShellHere = "/nonexistent";

// The run command starts every process of the user through the launcher: whatever its caller
// holds (here the test's own descriptors, a pipe at 3, and its environment), the program gets 0-2,
// the descriptors named and nothing else, a session of its own and the variables named alone.
TEST(DevelopmentUserLauncher, TheProgramGetsWhatIsNamedAndNothingElse) {
    struct Case {
        std::vector<std::string> options;
        std::string expected;
    };
    const std::string rest = "own session, no terminal\nMARKER=named\nPATH=/usr/bin:/bin\nPWD=/\n/\n";
    const std::vector<Case> cases{
        {{"--keep-descriptor", "3"}, "3: kept\n0\n1\n2\n3\n" + rest},
        {{}, "3: closed\n0\n1\n2\n" + rest},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.options;
        // The program is found on the PATH given, not on the caller's, which has no shell.
        for (const std::string word : {"MARKER=named", "PATH=/usr/bin:/bin", "--", "sh", "-c"}) {
            arguments.push_back(word);
        }
        arguments.push_back(kSelfReport);
        const testing::ProgramResult result = testing::runProgram(
            CORVANE_DEVELOPMENT_USER_LAUNCHER_PATH, arguments, "", {{"CALLERS_OWN", "held"}, {"PATH", kNoShellHere}},
            testing::InheritedPipe{3, "kept\n"});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, c.expected) << c.options.size();
    }
}

// With --wait (and wherever the caller made it lead a process group, as an interactive shell does
// its coprocess), the launcher stays the program's parent: the pid its caller knows ends the
// program's whole session when signalled, and the launcher exits as a signal ended it.
TEST(DevelopmentUserLauncher, ASignalToTheWaitingLauncherEndsTheProgramsSession) {
    // The program's child, orphaned when the program ends, is this test's to collect.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    pid_t launcher = -1;
    testing::ProgramPipes pipes;
    ASSERT_EQ(testing::spawnWithPipes(launcher, CORVANE_DEVELOPMENT_USER_LAUNCHER_PATH,
                                      {"--wait", "PATH=/usr/bin:/bin", "--", "/bin/sh", "-c",
                                       "sleep 1000 & echo $!; wait"},
                                      pipes),
              0);
    close(pipes.input);
    std::string line;
    char byte = 0;
    while (read(pipes.output, &byte, 1) == 1 && byte != '\n') line += byte;
    close(pipes.output);
    const pid_t sleeper = static_cast<pid_t>(std::stol(line));
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    // The signal reached the program's child too (else this wait would not end).
    ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper);
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// The account the root tests start programs as (scripts/test makes it).
constexpr const char* kTestUser = "corvane-test";
// What a key root put in its shell's session keyring is called, for a program of the user to look
// for.
constexpr const char* kCanaryKey = "corvane-launcher-canary";

// What the program started reports of what it was given (awk, which changes none of it, reading
// its own /proc entries): its umask, blocked and ignored signals, three of its limits (soft, hard)
// and how many keys of root's it can see (a key is seen where it is possessed: through its session
// keyring).
constexpr const char* kGivenReport =
    "FILENAME == \"/proc/self/status\" && /^(Umask|SigBlk|SigIgn):/ { print $1, $2 }\n"
    "FILENAME == \"/proc/self/limits\" && /^Max core file size / { print \"core\", $5, $6 }\n"
    "FILENAME == \"/proc/self/limits\" && /^Max open files / { print \"files\", $4, $5 }\n"
    "FILENAME == \"/proc/self/limits\" && /^Max locked memory / { print \"locked\", $4, $5 }\n"
    "FILENAME == \"/proc/keys\" && $6 == 0 { seen++ }\n"
    "END { print \"root's keys in reach:\", seen + 0 }\n";

std::string limitText(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

// The caller's hard limit of RESOURCE, its soft limit raised to it; gives the hard limit.
rlim_t raisedToHard(int resource) {
    rlimit limit{};
    EXPECT_EQ(::getrlimit(resource, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    EXPECT_EQ(::setrlimit(resource, &limit), 0);
    return limit.rlim_max;
}

// A root shell with a session keyring of its own (as login, su -l and runuser -l make on Debian),
// a key in it, umask 0, raised limits, ignored and blocked signals: the user's program gets none of
// it, whether the launcher execs it or waits for it. Its limits are the kernel's defaults, no
// higher than the caller's hard ones.
TEST(DevelopmentUserLauncher, NothingOfTheCallersKeyringUmaskLimitsOrSignalsReachesTheUsersProgram) {
    ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0);
    ASSERT_GE(::syscall(SYS_add_key, "user", kCanaryKey, "root's", 6, KEY_SPEC_SESSION_KEYRING), 0);
    const mode_t umaskBefore = ::umask(0);
    const rlim_t coreHard = raisedToHard(RLIMIT_CORE);
    const rlim_t filesHard = std::min<rlim_t>(raisedToHard(RLIMIT_NOFILE), 4096);
    const rlim_t lockedHard = std::min<rlim_t>(raisedToHard(RLIMIT_MEMLOCK), 8 * 1024 * 1024);
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction before[3] {};
    const int ignoredSignals[] = {SIGINT, SIGQUIT, SIGUSR2};
    for (int index = 0; index < 3; ++index) ::sigaction(ignoredSignals[index], &ignored, &before[index]);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    sigset_t maskBefore;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &maskBefore);

    const std::string expected = "Umask: 0022\nSigBlk: 0000000000000000\nSigIgn: 0000000000000000\ncore 0 " +
                                 limitText(coreHard) + "\nfiles " + limitText(std::min<rlim_t>(1024, filesHard)) +
                                 " " + limitText(filesHard) + "\nlocked " + limitText(lockedHard) + " " +
                                 limitText(lockedHard) + "\nroot's keys in reach: 0\n";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--user", kTestUser}, std::vector<std::string>{"--user", kTestUser, "--wait"}}) {
        std::vector<std::string> arguments = options;
        for (const std::string word : {"PATH=/usr/bin:/bin", "--", "awk", kGivenReport, "/proc/self/status",
                                       "/proc/self/limits", "/proc/keys"}) {
            arguments.push_back(word);
        }
        const testing::ProgramResult result = testing::runProgram(CORVANE_DEVELOPMENT_USER_LAUNCHER_PATH, arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, expected) << options.back();
    }

    ::pthread_sigmask(SIG_SETMASK, &maskBefore, nullptr);
    for (int index = 0; index < 3; ++index) ::sigaction(ignoredSignals[index], &before[index], nullptr);
    ::umask(umaskBefore);
}

// Whether a process of the test user can take descriptor 1 of PID (pidfd_getfd, which asks what
// ptrace's attach asks): 0 taken, else the errno.
int takenByTheTestUser(pid_t pid, const passwd& user) {
    const pid_t taker = ::fork();
    if (taker == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0 ||
            ::setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0) {
            ::_exit(255);
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) ::_exit(254);
        ::_exit(::syscall(SYS_pidfd_getfd, pidfd, 1, 0) >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(taker, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's name once PID has executed it.
std::string commandOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// The process running NAME: PID itself once it has executed it, or its first child that has (a
// launcher that leads its session stays as its program's parent).
pid_t runningAs(pid_t pid, const std::string& name) {
    if (commandOf(pid) == name) return pid;
    const std::string task = std::to_string(pid);
    std::ifstream children("/proc/" + task + "/task/" + task + "/children");
    pid_t child = -1;
    return children >> child && commandOf(child) == name ? child : -1;
}

// The core (Node, which cannot make itself not dumpable) holds its listening socket: started with
// --not-dumpable, no other process of its user can take a descriptor of it, or attach to it, from
// its exec on; a program started without it stays its user's to debug. The same holds for a
// program the user's own shell starts through the launcher in turn, where root started that shell
// with --starter (the run's orchestrator): the user's launcher can then make the program not
// dumpable too, and without --not-dumpable leaves it as its user's.
TEST(DevelopmentUserLauncher, ANotDumpableProgramIsOutOfItsUsersReachFromItsExecOn) {
    const passwd* found = ::getpwnam(kTestUser);
    ASSERT_NE(found, nullptr) << "the test user " << kTestUser << " is missing";
    const passwd user = *found;
    struct Case {
        std::vector<std::string> options;
        int taken;
    };
    const std::string launcher = CORVANE_DEVELOPMENT_USER_LAUNCHER_PATH;
    const std::vector<std::string> starter = {"--user", kTestUser, "--starter", "--not-dumpable", "--", launcher};
    auto started = [&](std::vector<std::string> inner) {
        inner.insert(inner.begin(), starter.begin(), starter.end());
        return inner;
    };
    for (const Case& c : {Case{{"--user", kTestUser}, 0}, Case{{"--user", kTestUser, "--not-dumpable"}, EPERM},
                          Case{started({}), 0}, Case{started({"--not-dumpable"}), EPERM}}) {
        std::vector<std::string> arguments = c.options;
        for (const std::string word : {"PATH=/usr/bin:/bin", "--", "sleep", "600"}) arguments.push_back(word);
        pid_t program = -1;
        testing::ProgramPipes pipes;
        ASSERT_EQ(testing::spawnWithPipes(program, CORVANE_DEVELOPMENT_USER_LAUNCHER_PATH, arguments, pipes), 0);
        ::close(pipes.input);
        // The launcher execs in place: the pid is the program's once its name is (a second launcher,
        // in the session the first made, waits for it as its child).
        pid_t sleeping = -1;
        while ((sleeping = runningAs(program, "sleep")) < 0) {
            ASSERT_NE(::waitpid(program, nullptr, WNOHANG), program) << "the launcher ended";
            ::usleep(1000);
        }
        EXPECT_EQ(takenByTheTestUser(sleeping, user), c.taken) << c.options.size() << " options";
        if (sleeping != program) ::kill(sleeping, SIGKILL);
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        ::close(pipes.output);
    }
}

}  // namespace
}  // namespace corvane
