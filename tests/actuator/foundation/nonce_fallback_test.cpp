#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <regex>
#include <string>

#include "actuator/foundation/process_constants.hpp"
#include "platform/crypto/random.hpp"

namespace corvane {
namespace {

// ThreadSanitizer's runtime keeps a thread of its own, and a process with more than one thread
// cannot enter a new user namespace; the other builds run these cases.
#if defined(__SANITIZE_THREAD__)
#define CORVANE_NONCE_CHILD_CASES 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_NONCE_CHILD_CASES 0
#endif
#endif
#ifndef CORVANE_NONCE_CHILD_CASES
#define CORVANE_NONCE_CHILD_CASES 1
#endif
#if CORVANE_NONCE_CHILD_CASES

constexpr const char* kKernelUuidDirectory = "/proc/sys/kernel/random";

// Exit codes of the child that cannot set up the conditions: the case is skipped, not failed.
constexpr int kNoPrivateMounts = 90;
constexpr int kNoSyscallFilter = 91;

// In a child of its own: the random source fails, and an empty file system hides the kernel's
// UUID, so only the last resort is left.
bool hideEveryEarlierSource() {
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("none", kKernelUuidDirectory, "tmpfs", 0, nullptr) != 0) return false;
    crypto::setRandomSourceFailureForTesting(true);
    int uuid = open("/proc/sys/kernel/random/uuid", O_RDONLY | O_CLOEXEC);
    return uuid < 0;
}

bool failGetrandom() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct ChildResult {
    int status = 0;
    std::string output;
};

// A nonce drawn in a child with every earlier source hidden; with `withoutGetrandom` the kernel's
// random source fails too.
ChildResult nonceInChild(bool withoutGetrandom) {
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        if (!hideEveryEarlierSource()) _exit(kNoPrivateMounts);
        if (withoutGetrandom && !failGetrandom()) _exit(kNoSyscallFilter);
        std::string nonce = randomNonceHex(4);
        [[maybe_unused]] ssize_t written = write(pipeFds[1], nonce.data(), nonce.size());
        _exit(0);
    }
    close(pipeFds[1]);
    ChildResult result;
    char buffer[128];
    ssize_t count = 0;
    while ((count = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(count));
    close(pipeFds[0]);
    EXPECT_EQ(waitpid(child, &result.status, 0), child);
    return result;
}

bool skipped(const ChildResult& result) {
    return WIFEXITED(result.status) &&
           (WEXITSTATUS(result.status) == kNoPrivateMounts || WEXITSTATUS(result.status) == kNoSyscallFilter);
}

TEST(NonceLastResort, TheKernelsRandomnessAsAVersionFourUuid) {
    ChildResult result = nonceInChild(false);
    if (skipped(result)) GTEST_SKIP() << "no private mount namespace here to hide the kernel's UUID";
    ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0);
    // 32 digits whatever the count asked for, shaped like the kernel's own UUID.
    EXPECT_TRUE(std::regex_match(result.output, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << result.output;
    EXPECT_NE(nonceInChild(false).output, result.output);
}

TEST(NonceLastResort, WithoutAnyKernelRandomnessTheProcessEnds) {
    ChildResult result = nonceInChild(true);
    if (skipped(result)) GTEST_SKIP() << "no private mount namespace or system call filter here";
    ASSERT_TRUE(WIFSIGNALED(result.status)) << "exited with " << WEXITSTATUS(result.status);
    EXPECT_EQ(WTERMSIG(result.status), SIGABRT);
    EXPECT_EQ(result.output, "");
}

#endif

}  // namespace
}  // namespace corvane
