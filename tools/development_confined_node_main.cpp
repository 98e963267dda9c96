// corvane-development-confined-node [--keep-port-for-parent [--unconfined]] HOST PORT -- PROGRAM
//                                   [ARGUMENT...]
//
// Starts a server program (the development core, which is Node) that can listen on its own port
// and nowhere else: opens the listening socket on HOST:PORT itself (a numeric IPv4 or IPv6
// address; port 0 takes a free one), places it at descriptor 3, installs the listening
// confinement (platform/process/listening_confinement.hpp) with `listen` allowed on descriptor 3
// alone, and executes PROGRAM (searched on PATH) with its arguments. The program serves on the
// inherited descriptor (the core's --listening-descriptor 3). From the exec on, whatever runs there
// and in its children opens no other listener: Node's inspector, which a SIGUSR1 from any process
// of the user would otherwise open on 127.0.0.1:9229, cannot.
//
// PROGRAM may itself be a step that drops to another account and clears the environment (setpriv,
// env -i) before Node: the filter and the descriptor go through every exec.
//
// SIGUSR1 is ignored first, and the confinement keeps it ignored through the execs and for the
// program's whole life (Node's own handler for it is passed over), so the signal neither ends the
// program nor makes Node try its inspector. Started by root before the drop, the program is the
// other account's to signal only once the signal is ignored.
//
// --keep-port-for-parent: the port never changes hands while the process that started this one
// lives (the run command, root's shell). Before the exec a keeper is forked that holds a copy of the
// listening socket, and nothing else, until that parent has ended, whatever becomes of the program:
// a program that ends (a signal from any process of its account) leaves the port bound and
// listening, so no other account can bind it, and what connects to it then reaches the keeper,
// which closes each connection unread. The keeper leaves the caller's session (Ctrl-C on its
// terminal is the caller's to act on), ignores the signals a terminal sends, and waits on the
// kernel's word (pidfds) for the program's and the parent's ends: no polling.
//
// --unconfined (with --keep-port-for-parent): PROGRAM is not the server but the process that
// starts it in turn, handing it the socket and confining it there (the user launcher's
// --listen-only-on 3): the port is bound and kept here, by the parent's account, and PROGRAM and
// what it starts otherwise listen where they need to (a service on its own socket).

#include <arpa/inet.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process/listening_confinement.hpp"

namespace {

// Where the program finds its listening socket.
constexpr int kListeningDescriptor = 3;
// The backlog Node itself asks for.
constexpr int kBacklog = 511;
// The exit status when another socket holds the address (EADDRINUSE's number), so that the caller
// can tell it from the program's own ends and name what holds the port.
constexpr int kAddressTakenStatus = 98;

[[noreturn]] void fail(const char* step, int error) {
    std::fprintf(stderr, "corvane-development-confined-node: %s: %s\n", step, std::strerror(error));
    std::exit(1);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: corvane-development-confined-node [--keep-port-for-parent [--unconfined]] HOST PORT -- PROGRAM "
                 "[ARGUMENT...]\n");
    std::exit(2);
}

// The keeper's descriptors: the socket it holds, the program's pidfd and the parent's.
constexpr int kKeptSocket = 0;
constexpr int kProgramEnd = 1;
constexpr int kParentEnd = 2;
// The signals a terminal or a session's end sends, which must not end the keeper before its parent.
constexpr int kKeeperIgnoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The keeper's life, in the child forked before the exec (the program is its parent): holds the
// socket until the run's process ends; once the program has ended, takes each connection and
// closes it unread. Never returns.
[[noreturn]] void keepPort(pid_t program, int parentEnd) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    for (const int number : kKeeperIgnoredSignals) ::sigaction(number, &ignored, nullptr);
    ::setsid();
    // The program is this keeper's parent until it ends: one that ended before its pidfd was
    // opened is over at once (the pidfd then stands for the parent's end, to be read at once).
    int programEnd = pidfdOpen(program);
    bool programEnded = programEnd < 0 || ::getppid() != program;
    if (programEnd < 0) programEnd = ::dup(parentEnd);
    // Nothing of the caller's but the socket and the two pidfds, at known places.
    if (::dup2(kListeningDescriptor, 100) < 0 || ::dup2(programEnd, 101) < 0 || ::dup2(parentEnd, 102) < 0) {
        std::_Exit(1);
    }
    if (::dup2(100, kKeptSocket) < 0 || ::dup2(101, kProgramEnd) < 0 || ::dup2(102, kParentEnd) < 0) std::_Exit(1);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    pollfd watched[2] = {{kParentEnd, POLLIN, 0}, {programEnded ? kKeptSocket : kProgramEnd, POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::_Exit(1);
        }
        if (watched[0].revents != 0) std::_Exit(0);
        if (watched[1].revents == 0) continue;
        if (!programEnded) {
            // From now on the second watch is the socket: whoever connects is let go unread.
            programEnded = true;
            watched[1] = {kKeptSocket, POLLIN, 0};
            continue;
        }
        const int connection = ::accept4(kKeptSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection >= 0) ::close(connection);
    }
}

// Forks the keeper of the socket at kListeningDescriptor for the process that started this one.
void forkPortKeeper() {
    const pid_t parent = ::getppid();
    const int parentEnd = pidfdOpen(parent);
    if (parentEnd < 0) fail("pidfd_open of the parent", errno);
    // The parent may have ended before its pidfd was opened (and its pid been taken again).
    if (::getppid() != parent) {
        std::fprintf(stderr, "corvane-development-confined-node: the process that started it has ended\n");
        std::exit(1);
    }
    const pid_t program = ::getpid();
    const pid_t keeper = ::fork();
    if (keeper < 0) fail("fork", errno);
    if (keeper == 0) keepPort(program, parentEnd);
    ::close(parentEnd);
}

// The bound and listening socket, at kListeningDescriptor, kept across the exec.
void openListener(const char* host, const char* portText) {
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(portText, &end, 10);
    if (*portText == '\0' || *end != '\0' || errno != 0 || port < 0 || port > 65535) usage();
    sockaddr_storage address{};
    socklen_t size = 0;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, host, &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *ipv4;
    } else if (::inet_pton(AF_INET6, host, &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *ipv6;
    } else {
        std::fprintf(stderr, "corvane-development-confined-node: not a numeric address: %s\n", host);
        std::exit(2);
    }
    const int socket = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (socket < 0) fail("socket", errno);
    // As Node's own listen does: a port left in TIME_WAIT by the previous run is taken again.
    const int on = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("SO_REUSEADDR", errno);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        if (errno != EADDRINUSE) fail("bind", errno);
        std::fprintf(stderr, "corvane-development-confined-node: bind: %s\n", std::strerror(errno));
        std::exit(kAddressTakenStatus);
    }
    if (::listen(socket, kBacklog) != 0) fail("listen", errno);
    if (socket != kListeningDescriptor) {
        if (::dup2(socket, kListeningDescriptor) < 0) fail("dup2", errno);
        ::close(socket);
    }
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignored, nullptr);
    int first = 1;
    bool keepPort = false;
    bool confined = true;
    if (argc > 1 && std::strcmp(argv[1], "--keep-port-for-parent") == 0) {
        keepPort = true;
        first = 2;
        if (argc > 2 && std::strcmp(argv[2], "--unconfined") == 0) {
            confined = false;
            first = 3;
        }
    }
    if (argc < first + 4 || std::strcmp(argv[first + 2], "--") != 0) usage();
    openListener(argv[first], argv[first + 1]);
    if (keepPort) forkPortKeeper();
    if (!confined) {
        ::execvp(argv[first + 3], argv + first + 3);
        fail(argv[first + 3], errno);
    }
    if (const int error = corvane::process::confineListening(kListeningDescriptor); error != 0) {
        fail("the listening confinement", error);
    }
    ::execvp(argv[first + 3], argv + first + 3);
    fail(argv[first + 3], errno);
}
