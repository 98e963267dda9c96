/*
 * Reads /proc to find which ports are listening, which sockets a process holds and which children
 * this process has, and runs a thread that signals chosen processes over and over. A port is tied
 * to a process by socket inode: the kernel's tcp tables give port and inode, the process's fd
 * links give the inodes it holds, and listeningPortsOf keeps the overlap. A lookup is a snapshot,
 * so a process or socket may be gone once it returns.
 */
#include "tests/support/debugger_doors.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/eventually.hpp"

namespace corvane::testing {

namespace {

// The state /proc/net/tcp gives a listening socket.
constexpr const char* kListenState = "0A";
// How long the sender rests between rounds: about a thousand signals a second to each target.
constexpr std::chrono::microseconds kSignalInterval{1000};

void readListening(const char* table, std::vector<ListeningSocket>& into) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode)) {
            continue;
        }
        const std::size_t colon = local.rfind(':');
        if (state != kListenState || colon == std::string::npos) continue;
        // The part after the last colon is the port in hex: a local address of 0100007F:1F90 gives
        // 0x1F90, which is 8080.
        into.push_back({static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16)), inode});
    }
}

std::vector<pid_t> listedChildren(const std::string& path) {
    std::vector<pid_t> children;
    std::ifstream in(path);
    pid_t pid = 0;
    while (in >> pid) children.push_back(pid);
    return children;
}

}  // namespace

std::vector<ListeningSocket> listeningSockets() {
    std::vector<ListeningSocket> sockets;
    readListening("/proc/net/tcp", sockets);
    readListening("/proc/net/tcp6", sockets);
    return sockets;
}

bool somethingListensOn(unsigned port) {
    const std::vector<ListeningSocket> sockets = listeningSockets();
    return std::any_of(sockets.begin(), sockets.end(), [&](const ListeningSocket& s) { return s.port == port; });
}

std::set<unsigned long> heldSockets(pid_t pid) {
    std::set<unsigned long> inodes;
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* entries = ::opendir(directory.c_str());
    if (entries == nullptr) return inodes;
    while (const dirent* entry = ::readdir(entries)) {
        // readlink adds no terminator; the zeroed buffer with one byte held back supplies it.
        char target[128] = {};
        const std::string link = directory + "/" + entry->d_name;
        // Skips "." and "..", which are not links, and descriptors closed since the listing.
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(entries);
    return inodes;
}

// A port open on both IPv4 and IPv6 through two sockets appears twice.
std::vector<unsigned> listeningPortsOf(pid_t pid) {
    const std::set<unsigned long> held = heldSockets(pid);
    std::vector<unsigned> ports;
    for (const ListeningSocket& socket : listeningSockets()) {
        if (held.contains(socket.inode)) ports.push_back(socket.port);
    }
    return ports;
}

std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return children;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        // The kernel lists children under the thread that started them, so the lists of all
        // threads are joined.
        for (pid_t child : listedChildren(std::string("/proc/self/task/") + task->d_name + "/children")) {
            children.push_back(child);
        }
    }
    ::closedir(tasks);
    return children;
}

std::vector<pid_t> grandchildrenOfThisProcess() {
    std::vector<pid_t> grandchildren;
    for (pid_t child : childrenOfThisProcess()) {
        // A process's first thread has the pid as its thread id, so this finds only what that
        // thread started.
        const std::string task = "/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children";
        for (pid_t grandchild : listedChildren(task)) grandchildren.push_back(grandchild);
    }
    return grandchildren;
}

// The thread starts inside the initializer and uses stopping_ and delivered_ at once, so both must
// be declared before sender_. It asks targets() anew each round, on its own thread, which picks up
// processes started later.
RepeatedSignals::RepeatedSignals(int signal, std::function<std::vector<pid_t>()> targets)
    : sender_([this, signal, targets = std::move(targets)] {
          while (!stopping_.load()) {
              for (pid_t pid : targets()) {
                  if (::kill(pid, signal) == 0) delivered_.fetch_add(1);
              }
              std::this_thread::sleep_for(kSignalInterval);
          }
      }) {}

RepeatedSignals::~RepeatedSignals() { stop(); }

// Counts from now: with 500 delivered, a count of 20 waits for 520. A signal counts once kill
// accepts it, whether or not the target has handled it yet.
bool RepeatedSignals::waitForMore(unsigned long count) {
    const unsigned long target = delivered_.load() + count;
    return eventually([&] { return delivered_.load() >= target; });
}

void RepeatedSignals::stop() {
    // The flag is set before the join, which would otherwise wait forever; joinable() lets stop
    // run again from the destructor.
    stopping_.store(true);
    if (sender_.joinable()) sender_.join();
}

}  // namespace corvane::testing
