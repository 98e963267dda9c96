#include "tests/support/without_system_bus.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::testing {

namespace {

// What the child gives when the namespace could not be made.
constexpr int kNotMade = 255;

}  // namespace

int withoutSystemBus(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Private first, so the covering mount does not reach the machine's own namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") != 0) {
            ::_exit(kNotMade);
        }
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == kNotMade) return -1;
    return WEXITSTATUS(status);
}

}  // namespace corvane::testing
