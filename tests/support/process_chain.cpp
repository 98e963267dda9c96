/*
 * Starts processes that are each the parent of the next, and places the executables they run.
 * ProcessChain spawns only the first link itself, describes the rest in one line on that process's
 * input, and then reads one pid line per link from the shared output. The input stays open for as
 * long as the chain is needed; the destructor closes it and waits for the first process.
 * CallerChainCast copies the chain-link program under several names, signs some of the copies, and
 * link() turns such a path into a ChainLink.
 */
#include "tests/support/process_chain.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>

#include "actuator/foundation/record_utilities.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/test_pki.hpp"

extern char** environ;

namespace corvane::testing {

namespace {

// Both flags give "hx"; neither gives an empty string, which still holds its place in the line
// sent to the chain.
std::string flagsOf(const ChainLink& link) {
    std::string flags;
    if (link.hidden) flags += 'h';
    if (link.exits) flags += 'x';
    return flags;
}

// Reads one line from the chain's shared output, within the real-time limit of a broken chain.
std::string readLine(int fd) {
    std::string line;
    // The limit starts anew for each line, so a chain of three links may take up to three times as
    // long in all.
    const auto deadline = std::chrono::steady_clock::now() + kEventuallyLimit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("the process chain did not report its pids");
        }
        char c = 0;
        // One byte at a time: a larger read could swallow the start of the next pid line, which
        // would be lost when this call returns.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the process chain ended before it reported its pids");
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

ProcessChain::ProcessChain(const std::vector<ChainLink>& links) {
    if (links.empty()) throw std::invalid_argument("a chain needs a process");
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // posix_spawn takes writable pointers, so they point into this copy, which must not change
    // before the call.
    std::vector<std::string> argv = links.front().argv;
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int result = posix_spawn(&top_, links.front().executable.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // With this copy closed, readLine sees the end of the output once no process of the chain
    // holds it, instead of waiting out the limit.
    close(output[1]);
    input_ = input[1];
    if (result != 0) {
        close(output[0]);
        close(input_);
        throw std::runtime_error("cannot start " + links.front().executable + ": " + std::strerror(result));
    }
    // The first link already runs, so only its flags are sent. Each further link starts with 0x1E
    // and its fields are set apart by 0x1F: a hidden link "/a" with argv {"/a", "x"} becomes 0x1E
    // h 0x1F /a 0x1F /a 0x1F x. Nothing is escaped, so no path or argument may hold these bytes or
    // a newline.
    std::string line = flagsOf(links.front());
    for (std::size_t i = 1; i < links.size(); ++i) {
        line += '\x1e' + flagsOf(links[i]) + '\x1f' + links[i].executable;
        for (const std::string& argument : links[i].argv) line += '\x1f' + argument;
    }
    line += '\n';
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        close(output[0]);
        throw std::runtime_error("cannot start the process chain");
    }
    try {
        // Pids are kept in the order their lines arrive; pid(i) and peer() rely on that being the
        // order of the links.
        for (std::size_t i = 0; i < links.size(); ++i) pids_.push_back(static_cast<pid_t>(std::stol(readLine(output[0]))));
    } catch (...) {
        close(output[0]);
        throw;
    }
    close(output[0]);
}

ProcessChain::~ProcessChain() {
    if (input_ >= 0) close(input_);
    if (top_ > 0) {
        int status = 0;
        // Only the first process is a child of the test, so it is the only one that can be waited
        // for here.
        while (waitpid(top_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void ProcessChain::awaitPeerExit() const {
    const std::string statPath = "/proc/" + std::to_string(peer()) + "/stat";
    bool ended = eventually([&] {
        std::ifstream in(statPath);
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The program name stands in parentheses and may itself hold a ")", so the last one
        // counts. In "12 (corvane) Z 11" the state " Z " follows it directly.
        std::size_t end = stat.rfind(')');
        return end != std::string::npos && stat.compare(end + 1, 3, " Z ") == 0;
    });
    if (!ended) throw std::runtime_error("the chain's last process did not end");
}

void placeChainLink(const std::string& path) { copyFile(CORVANE_TEST_CHAIN_LINK_PATH, path); }

CallerChainCast::CallerChainCast() : root_(resolvedFilePath(directory_.path())) {
    agent_ = place("agent-host");
    controller_ = place("corvane-requester-controller", kControllerIdentifier);
    bridge_ = place("corvane", kBridgeIdentifier);
    upperBridge_ = place("upper/corvane", kBridgeIdentifier);
    lookalike_ = place("lookalike/corvane");
    untrustedController_ = place("untrusted/corvane-requester-controller");
}

std::string CallerChainCast::place(const std::string& name, const char* identifier) const {
    const std::string path = root_ + "/" + name;
    // For "a/b/c" this makes "a" and then "a/b". The result of mkdir is not looked at, so a folder
    // that already exists does not matter.
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        ::mkdir((root_ + "/" + name.substr(0, slash)).c_str(), 0700);
    }
    placeChainLink(path);
    if (identifier != nullptr) signForTest(path, identifier, &TestPki::shared().developerIdApplication());
    return path;
}

std::string CallerChainCast::placeInAppAgentHost(const std::string& name) const {
    // Placed without an identifier, so the copy is not signed as one of the system's own programs
    // first.
    const std::string path = place(name);
    signForTest(path, kInAppAgentIdentifier, &TestPki::shared().inAppAgent());
    return path;
}

ChainLink CallerChainCast::link(const std::string& path, std::vector<std::string> arguments) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ChainLink{path, argv};
}

}  // namespace corvane::testing
