#include "tests/support/executable_memory_files.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace corvane::testing {

namespace {

constexpr const char* kMemfdNoexec = "/proc/sys/vm/memfd_noexec";
// What the namespace's first process gives when the setting could not be made.
constexpr int kNotSet = 125;

int exitValue(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<int> withoutExecutableMemoryFiles(const std::function<int()>& body) {
    if (!std::filesystem::exists(kMemfdNoexec)) return std::nullopt;
    const pid_t outer = ::fork();
    if (outer < 0) return -1;
    if (outer == 0) {
        // The namespace takes the next child: the one forked below is its first process.
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(kNotSet);
        const pid_t first = ::fork();
        if (first < 0) ::_exit(kNotSet);
        if (first == 0) {
            const int fd = ::open(kMemfdNoexec, O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::write(fd, "2", 1) != 1) ::_exit(kNotSet);
            ::close(fd);
            ::_exit(body());
        }
        const int value = exitValue(first);
        ::_exit(value < 0 ? 255 : value);
    }
    const int value = exitValue(outer);
    return value == 255 ? -1 : value;
}

}  // namespace corvane::testing
