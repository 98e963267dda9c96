// The actuator started as the systemd unit starts it, through its setgid exec, by a process of the
// test user, while another process of that user spins on PTRACE_SEIZE at it from before the exec
// until it ends: refused every time. Started directly, as the unit used to start it, the same
// spinning attaches during the loader and static constructors; and an exec traced from before
// takes no setgid bit, which the exec finds and refuses. Needs root: the exec is installed
// root:nogroup with mode 2755, and the processes are the test user's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/process/process_info.hpp"

namespace corvane {
namespace {

constexpr const char* kTestUser = "corvane-test";
// The group the exec is installed setgid to, which owns nothing ("nogroup").
constexpr gid_t kExecGroup = 65534;
// Starts of each case: the direct start was attached in every start of a pin status seen, so a few
// show the window; the refusals must hold in all.
constexpr int kStarts = 8;

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

[[noreturn]] void becomeAndRun(const Account& user, const std::function<void()>& body) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
        ::_exit(91);
    }
    body();
    ::_exit(0);
}

// How one start went: whether a process of the user attached to it before it had written its
// answer (from its exec through its work), and its exit status.
struct Start {
    bool attached = false;
    int status = -1;
};

enum class Way { throughTheExec, direct };
enum class Tracer { fromItsExec, fromBefore };

// Starts the actuator's pin status as the user, the way asked, with a process of the user spinning
// on PTRACE_SEIZE at it: from before its exec (the starting process is not dumpable, so only the
// exec's window is open), or attached before the exec already. An attach after the answer was
// written is not counted: the leak check of a sanitizer build, at the exit, makes the process
// dumpable for its own tracing thread (it cannot read its options then: a process not dumpable
// from its exec cannot open its own /proc/self/environ), a window of the test build alone.
Start startOnce(const Account& user, const std::string& exec, Way way, Tracer tracer) {
    int go[2];
    int report[2];
    int answer[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return {};
    const pid_t target = ::fork();
    if (target == 0) {
        becomeAndRun(user, [&] {
            // Not dumpable before its exec (as its change of user left it), so only the exec's
            // window is open; or dumpable, for the tracer to attach before the exec.
            ::prctl(PR_SET_DUMPABLE, tracer == Tracer::fromBefore ? 1 : 0, 0, 0, 0);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(92);
            ::dup2(answer[1], STDOUT_FILENO);
            if (way == Way::throughTheExec) {
                ::execl(exec.c_str(), exec.c_str(), CORVANE_ACTUATOR_PATH, "--requester-runtime-pin-status",
                        static_cast<char*>(nullptr));
            } else {
                ::execl(CORVANE_ACTUATOR_PATH, CORVANE_ACTUATOR_PATH, "--requester-runtime-pin-status",
                        static_cast<char*>(nullptr));
            }
            ::_exit(93);
        });
    }
    const pid_t attacker = ::fork();
    if (attacker == 0) {
        becomeAndRun(user, [&] {
            // Spins until it attaches or the target is gone; says whether the answer was written.
            for (;;) {
                if (::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0) {
                    pollfd written{answer[0], POLLIN, 0};
                    const char attached = ::poll(&written, 1, 0) == 1 ? 'x' : 'a';
                    if (::write(report[1], &attached, 1) != 1) ::_exit(94);
                    ::pause();
                }
                if (errno == ESRCH) ::_exit(0);
            }
        });
    }
    ::close(report[1]);
    ::close(answer[1]);
    if (tracer == Tracer::fromBefore) {
        // The tracer attaches to the starting process, still dumpable, before its exec.
        char byte = 0;
        if (::read(report[0], &byte, 1) != 1) return {};
    }
    const char byte = 'g';
    if (::write(go[1], &byte, 1) != 1) return {};
    Start start;
    int status = 0;
    // A traced process that ended comes to its parent once its tracer let it go: the tracer is
    // ended then.
    while (::waitpid(target, &status, WNOHANG) == 0) {
        const std::optional<process::ProcessStat> stat = process::readProcessStat(target);
        if (stat && stat->state == 'Z') ::kill(attacker, SIGKILL);
        ::usleep(1000);
    }
    start.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    char attached = 0;
    start.attached = tracer == Tracer::fromBefore || (::read(report[0], &attached, 1) == 1 && attached == 'a');
    for (const int end : {go[0], go[1], report[0], answer[0]}) ::close(end);
    return start;
}

TEST(ActuatorNotDumpable, AProcessOfTheUserSeizingTheActuatorAtItsExecIsRefusedEveryTime) {
    ASSERT_EQ(::geteuid(), 0U);
    const passwd* account = ::getpwnam(kTestUser);
    ASSERT_NE(account, nullptr) << "the test user " << kTestUser << " is missing";
    const Account user{account->pw_uid, account->pw_gid};
    ASSERT_NE(user.gid, kExecGroup);
    // Installed as the unit's exec is: in a directory of root's the user can pass (the test's own
    // temporary directories are private), root:nogroup, setgid.
    std::string directory = "/tmp/corvane-not-dumpable-exec-XXXXXX";
    ASSERT_NE(::mkdtemp(directory.data()), nullptr);
    struct Removed {
        ~Removed() { std::filesystem::remove_all(path); }
        std::string path;
    } removed{directory};
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    const std::string exec = directory + "/corvane-requester-not-dumpable-exec";
    std::filesystem::copy_file(CORVANE_NOT_DUMPABLE_EXEC_PATH, exec);
    ASSERT_EQ(::chown(exec.c_str(), 0, kExecGroup), 0);
    ASSERT_EQ(::chmod(exec.c_str(), 02755), 0);

    int attachedThroughTheExec = 0;
    int attachedDirectly = 0;
    for (int run = 0; run < kStarts; ++run) {
        const Start through = startOnce(user, exec, Way::throughTheExec, Tracer::fromItsExec);
        EXPECT_NE(through.status, 126) << "the exec refused to start the actuator";
        if (through.attached) ++attachedThroughTheExec;
        if (startOnce(user, exec, Way::direct, Tracer::fromItsExec).attached) ++attachedDirectly;
        // Traced from before its exec, the exec takes no setgid bit: refused, the actuator never runs.
        const Start traced = startOnce(user, exec, Way::throughTheExec, Tracer::fromBefore);
        EXPECT_EQ(traced.status, 126);
    }
    EXPECT_EQ(attachedThroughTheExec, 0) << "a process of the user attached to the actuator started through the exec";
    EXPECT_GT(attachedDirectly, 0) << "the direct start, attachable from its exec to its prctl, was never attached";
}

}  // namespace
}  // namespace corvane
