#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::testing {

// One process of a chain: which executable runs (a copy of the chain-link program, under the name
// and signature the test gives it), with exactly this argument vector (argv[0] included).
struct ChainLink {
    std::string executable;
    std::vector<std::string> argv;
    // Hides the process's /proc entry from other processes of its user (PR_SET_DUMPABLE 0).
    bool hidden = false;
    // Ends the process as soon as it started: a zombie until its parent reaps it. Only for the
    // last link.
    bool exits = false;
};

// A real chain of processes, each the parent of the next: links[0] is started by the test, the
// last link is the caller-side peer. Every process lives until the chain goes (or the exiting one
// ends at once). Started processes report their pids, so the constructor returns once the whole
// chain exists.
class ProcessChain {
public:
    explicit ProcessChain(const std::vector<ChainLink>& links);
    ~ProcessChain();
    ProcessChain(const ProcessChain&) = delete;
    ProcessChain& operator=(const ProcessChain&) = delete;

    pid_t pid(std::size_t index) const { return pids_.at(index); }
    pid_t peer() const { return pids_.back(); }
    // Waits until the last link, started with `exits`, is a zombie.
    void awaitPeerExit() const;

private:
    pid_t top_ = -1;
    int input_ = -1;
    std::vector<pid_t> pids_;
};

// A copy of the chain-link program at `path` (mode kept), to be signed or not by the test.
void placeChainLink(const std::string& path);

}  // namespace corvane::testing
