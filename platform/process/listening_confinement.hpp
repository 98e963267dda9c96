#pragma once

// A process that opens no listener and that no debugger signal reaches: a seccomp filter, installed
// in the process's last steps before an exec, that refuses `listen` (on every descriptor but one
// named one, or on all) and `bind`, and refuses io_uring, whose bind and listen operations pass no
// system-call filter. The filter belongs to the thread that installs it and cannot be removed or
// loosened; it is kept across the exec and handed to every thread and child made after it, and
// no_new_privs (set with it) is kept too. So it holds from the first instruction of the program
// executed, and nothing the program runs later can open a door.
//
// SIGUSR1 is Node's debugger signal: from any process of the user it makes Node open its
// inspector on a loopback port. Refused its listener, Node would still act on every such signal
// (a storm of them starves its main thread, and one arriving while it exits aborts it). So the
// caller ignores SIGUSR1 before the exec (an ignored signal stays ignored across it), and the
// filter passes over every later change of SIGUSR1's action (answered as done, not done: Node
// resets every signal's action at its start and then installs its own handler). SIGUSR1 then does
// nothing to the program for its whole life. Reading the action is let through.
//
// Outgoing connections stay open (a browser executor speaks to its browser's DevTools endpoint);
// a connected socket answers only its peer.
//
// A system call made under another architecture's numbering (a 32-bit `int 0x80` on x86-64, where
// `socketcall` would carry `listen` past the numbers checked here) ends the process; x32 numbers
// are refused.
//
// Used by the child keeper (static, without the platform library) and by the development tools'
// confined launcher, so this header includes system headers only.

#include <errno.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane::process {

// No descriptor may listen.
inline constexpr int kNoListeningDescriptor = -1;

namespace listening_confinement_detail {

#if defined(__x86_64__)
inline constexpr unsigned kNativeArchitecture = AUDIT_ARCH_X86_64;
// The x32 ABI's numbers share x86-64's architecture value, offset by this bit.
inline constexpr unsigned kForeignNumbering = 0x40000000U;
#elif defined(__aarch64__)
inline constexpr unsigned kNativeArchitecture = AUDIT_ARCH_AARCH64;
inline constexpr unsigned kForeignNumbering = 0;
#else
#error "the listening confinement knows the system-call numbering of x86-64 and aarch64 only"
#endif

// Where the halves of an argument lie: a descriptor or a signal number is an int, and the kernel
// reads no more than the low half of its register; a pointer is both halves.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr unsigned argumentLow(unsigned index) { return offsetof(struct seccomp_data, args) + 8 * index; }
inline constexpr unsigned argumentHigh(unsigned index) { return argumentLow(index) + 4; }
#else
inline constexpr unsigned argumentHigh(unsigned index) { return offsetof(struct seccomp_data, args) + 8 * index; }
inline constexpr unsigned argumentLow(unsigned index) { return argumentHigh(index) + 4; }
#endif

inline constexpr sock_filter statement(unsigned short code, unsigned value) {
    return sock_filter{code, 0, 0, value};
}
inline constexpr sock_filter jumpIfEqual(unsigned value, unsigned char ifEqual, unsigned char otherwise) {
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, ifEqual, otherwise, value};
}

}  // namespace listening_confinement_detail

// Installs the filter in the calling thread (single-threaded: a process about to exec), letting
// `listen` through only on `allowedListeningDescriptor` (kNoListeningDescriptor: on none). Returns
// 0, or the errno of the step that failed (the caller must then not exec: the program would run
// without it). The caller ignores SIGUSR1 before the exec (see above).
inline int confineListening(int allowedListeningDescriptor) noexcept {
    using namespace listening_confinement_detail;
    constexpr unsigned allow = SECCOMP_RET_ALLOW;
    constexpr unsigned refused = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    constexpr unsigned unknown = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    // Answered as done, and not done.
    constexpr unsigned passedOver = SECCOMP_RET_ERRNO | 0U;
    const bool anyAllowed = allowedListeningDescriptor >= 0;
    // Jump offsets count the statements skipped (from statement i, offset k goes to i + 1 + k); the
    // layout below is fixed, so they are too. io_uring is refused as a kernel that disables it
    // refuses it (EPERM), which its users take as "not here".
    const sock_filter program[] = {
        /* 0 */ statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        /* 1 */ jumpIfEqual(kNativeArchitecture, 1, 0),
        /* 2 */ statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        /* 3 */ statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        /* 4 */ sock_filter{BPF_JMP | BPF_JGE | BPF_K, 0, 1, kForeignNumbering == 0 ? ~0U : kForeignNumbering},
        /* 5 */ statement(BPF_RET | BPF_K, unknown),
        /* 6 */ jumpIfEqual(__NR_bind, 16, 0),           // to 23
        /* 7 */ jumpIfEqual(__NR_io_uring_setup, 15, 0),  // to 23
        /* 8 */ jumpIfEqual(__NR_listen, 11, 0),          // to 20
        /* 9 */ jumpIfEqual(__NR_rt_sigaction, 1, 0),     // to 11
        /* 10 */ statement(BPF_RET | BPF_K, allow),
        // rt_sigaction: a new action for SIGUSR1 (a non-null second argument) is passed over.
        /* 11 */ statement(BPF_LD | BPF_W | BPF_ABS, argumentLow(0)),
        /* 12 */ jumpIfEqual(SIGUSR1, 1, 0),                // to 14
        /* 13 */ statement(BPF_RET | BPF_K, allow),
        /* 14 */ statement(BPF_LD | BPF_W | BPF_ABS, argumentLow(1)),
        /* 15 */ jumpIfEqual(0, 0, 2),                      // to 16, or to 18
        /* 16 */ statement(BPF_LD | BPF_W | BPF_ABS, argumentHigh(1)),
        /* 17 */ jumpIfEqual(0, 1, 0),                      // to 19, or to 18
        /* 18 */ statement(BPF_RET | BPF_K, passedOver),
        /* 19 */ statement(BPF_RET | BPF_K, allow),
        // listen: on the allowed descriptor only.
        /* 20 */ statement(BPF_LD | BPF_W | BPF_ABS, argumentLow(0)),
        /* 21 */ jumpIfEqual(static_cast<unsigned>(allowedListeningDescriptor), anyAllowed ? 0 : 1, 1),
        /* 22 */ statement(BPF_RET | BPF_K, anyAllowed ? allow : refused),
        /* 23 */ statement(BPF_RET | BPF_K, refused),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]),
                            const_cast<sock_filter*>(program)};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) return errno;
    return 0;
}

}  // namespace corvane::process
