#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace corvane::testing {

// What a test sees of the doors a debugger signal could open into a process: the listening TCP
// sockets of this network namespace, the sockets a process holds, and a sender of the signal that
// keeps at it for as long as the test wants.

// The port where SIGUSR1 opens Node's inspector.
inline constexpr unsigned kNodeInspectorPort = 9229;

struct ListeningSocket {
    unsigned port = 0;
    unsigned long inode = 0;
};

// Every listening TCP socket, IPv4 and IPv6 (/proc/net/tcp and /proc/net/tcp6).
std::vector<ListeningSocket> listeningSockets();
// Whether a socket listens on `port`, on any address.
bool somethingListensOn(unsigned port);
// The inodes of the sockets process `pid` holds open (its /proc/PID/fd links); empty when they
// cannot be read.
std::set<unsigned long> heldSockets(pid_t pid);
// The ports of the listening sockets among those `pid` holds.
std::vector<unsigned> listeningPortsOf(pid_t pid);

// The children of this process's threads, as the kernel lists them now.
std::vector<pid_t> childrenOfThisProcess();
// The children of those children: the commands that the child runner's keepers run.
std::vector<pid_t> grandchildrenOfThisProcess();

// Sends `signal` over and over, on a thread of its own, to every process `targets` names at that
// moment, from its construction until stop() or its destruction.
class RepeatedSignals {
public:
    RepeatedSignals(int signal, std::function<std::vector<pid_t>()> targets);
    ~RepeatedSignals();
    RepeatedSignals(const RepeatedSignals&) = delete;
    RepeatedSignals& operator=(const RepeatedSignals&) = delete;

    // How many signals have reached a process so far.
    unsigned long delivered() const { return delivered_.load(); }
    // Waits until `count` more signals than now have reached a process; false when none arrived
    // within the kit's real-time limit (no process to send them to).
    bool waitForMore(unsigned long count);
    void stop();

private:
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned long> delivered_{0};
    std::thread sender_;
};

}  // namespace corvane::testing
