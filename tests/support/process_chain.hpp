#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_home.hpp"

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

// The processes a caller's ancestry holds, as copies of the chain-link program in a fresh
// directory (its path resolved): an agent host (unsigned), the system's controller and a bridge of
// the system (basename "corvane"), both signed by the test maker, a second signed bridge in its
// own folder, an unsigned look-alike of the bridge and an unsigned program named like the
// controller.
class CallerChainCast {
public:
    CallerChainCast();
    CallerChainCast(const CallerChainCast&) = delete;
    CallerChainCast& operator=(const CallerChainCast&) = delete;

    // Another copy at `name` under the directory (folders made as needed), signed by the test
    // maker with `identifier` when one is given.
    std::string place(const std::string& name, const char* identifier = nullptr) const;
    // The agent-host stand-in signed by the test maker as the in-app agent (identifier
    // "com.openai.codex", team "2DC432GLL2", under the test anchor), placed at `name`. Only the
    // test anchor makes this signature; on a real Linux machine no program carries it.
    std::string placeInAppAgentHost(const std::string& name = "in-app-agent-host") const;
    // A link running `path` with argv[0] = path followed by `arguments`.
    static ChainLink link(const std::string& path, std::vector<std::string> arguments = {});

    const std::string& root() const { return root_; }
    const std::string& agent() const { return agent_; }
    const std::string& controller() const { return controller_; }
    const std::string& bridge() const { return bridge_; }
    const std::string& upperBridge() const { return upperBridge_; }
    const std::string& lookalike() const { return lookalike_; }
    const std::string& untrustedController() const { return untrustedController_; }

    static constexpr const char* kControllerIdentifier = "app.corvane.requester.controller";
    static constexpr const char* kBridgeIdentifier = "app.corvane.requester.bridge";
    static constexpr const char* kInAppAgentIdentifier = "com.openai.codex";

private:
    TemporaryDirectory directory_;
    std::string root_;
    std::string agent_, controller_, bridge_, upperBridge_, lookalike_, untrustedController_;
};

}  // namespace corvane::testing
