// corvane-development-confined-node HOST PORT -- PROGRAM [ARGUMENT...]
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

[[noreturn]] void fail(const char* step, int error) {
    std::fprintf(stderr, "corvane-development-confined-node: %s: %s\n", step, std::strerror(error));
    std::exit(1);
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: corvane-development-confined-node HOST PORT -- PROGRAM [ARGUMENT...]\n");
    std::exit(2);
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
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), size) != 0) fail("bind", errno);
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
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) usage();
    openListener(argv[1], argv[2]);
    if (const int error = corvane::process::confineListening(kListeningDescriptor); error != 0) {
        fail("the listening confinement", error);
    }
    ::execvp(argv[4], argv + 4);
    fail(argv[4], errno);
}
