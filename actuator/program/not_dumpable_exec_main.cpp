// corvane-requester-not-dumpable-exec PROGRAM [ARGUMENT]...
//
// Starts PROGRAM (the actuator, under the systemd unit) not dumpable from its exec on. A process
// that execs a program with its credentials unchanged is dumpable from the exec until the program
// says otherwise, so for the loader and every static constructor a process of the same user may
// attach to it (PTRACE_SEIZE) and stays attached once the program makes itself not dumpable. An
// exec during which the credentials change leaves the program not dumpable instead (as
// fs.suid_dumpable 0 says). Installed setgid to a group that owns nothing (root:nogroup, mode
// 2755), this program is itself not dumpable from its exec, moves that group from its effective
// to its saved one and holds it as its file-system group; the exec sets the file-system group back
// to the user's own, a change after which the kernel leaves PROGRAM not dumpable, with the user's
// own credentials and nothing of the group. Then no process of the user attaches to PROGRAM at any
// point: before this program's exec the caller's is dumpable or not as it was, and an exec traced
// by a process of the user takes no setgid bit, which this program then finds and refuses.
// It sets no_new_privs before the exec, so PROGRAM and all it starts gain nothing from a setuid or
// setgid file or file capabilities (the unit cannot say NoNewPrivileges=yes: that too would take
// away this program's setgid bit).
// Refuses, with a line and status 126, wherever the setgid bit did not take (not installed so, a
// file system mounted nosuid, a tracer, no_new_privs already set) or fs.suid_dumpable is 1 (which
// leaves PROGRAM dumpable): PROGRAM never runs dumpable through it.

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The exit status of a refusal: the command could not be run (as a shell says of one it cannot
// execute).
constexpr int kRefusedStatus = 126;
// Where the kernel says what it makes of a process whose credentials changed: 1 leaves it dumpable.
constexpr const char* kSuidDumpable = "/proc/sys/fs/suid_dumpable";

// Ends at once, running nothing of the libraries' own at the exit.
[[noreturn]] void refuse(const char* why) {
    std::fprintf(stderr, "corvane-requester-not-dumpable-exec: not started: %s\n", why);
    std::fflush(stderr);
    ::_exit(kRefusedStatus);
}

// The first digit of the kernel's setting, or -1.
int suidDumpable() {
    const int file = ::open(kSuidDumpable, O_RDONLY | O_CLOEXEC);
    char digit = 0;
    const bool read = file >= 0 && ::read(file, &digit, 1) == 1;
    if (file >= 0) ::close(file);
    return read && digit >= '0' && digit <= '9' ? digit - '0' : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Not dumpable already (a setgid exec); said again for its own steps.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (argc < 2) refuse("usage: corvane-requester-not-dumpable-exec PROGRAM [ARGUMENT]...");
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    if (::getresgid(&real, &effective, &saved) != 0) refuse("its groups cannot be read");
    if (effective == real) {
        refuse("it runs without its setgid group (installed root:nogroup 2755, not under NoNewPrivileges, "
               "not traced), so the program would be dumpable from its exec");
    }
    if (suidDumpable() != 0) refuse("fs.suid_dumpable is not 0, which leaves the program dumpable");
    const gid_t held = effective;
    if (::setresgid(real, real, held) != 0) refuse("its groups cannot be set");
    ::setfsgid(held);
    if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != held) refuse("its file-system group cannot be held");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse("no_new_privs cannot be set");
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "corvane-requester-not-dumpable-exec: not started: %s: %s\n", argv[1], std::strerror(errno));
    std::fflush(stderr);
    ::_exit(kRefusedStatus);
}
