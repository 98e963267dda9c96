#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/debugger_doors.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/run_program.hpp"

namespace corvane {
namespace {

// The development core, started as the run command starts it, serves on its own port and opens no
// other listener whatever SIGUSR1s its user sends, from the moment its process exists (the
// launcher, the steps before Node, Node's own start) and while it serves; it keeps answering. The
// signal would otherwise open Node's inspector on 127.0.0.1:9229, where any local account runs
// code as the core's user. Another Node's process._debugProcess sends the same signal.
TEST(DevelopmentConfinedNode, TheCoreListensOnItsPortAloneWhateverSignalItGets) {
    ASSERT_FALSE(testing::somethingListensOn(testing::kNodeInspectorPort))
        << "another program holds the inspector's port";
    // The first child this process has is the core's: signalled from then on, and nothing else
    // (the Node started below to ask for the debugger is a child too).
    std::atomic<pid_t> corePid{0};
    testing::RepeatedSignals debuggerSignals(SIGUSR1, [&] {
        if (corePid.load() == 0) {
            const std::vector<pid_t> children = testing::childrenOfThisProcess();
            if (!children.empty()) corePid.store(children.front());
        }
        return corePid.load() == 0 ? std::vector<pid_t>{} : std::vector<pid_t>{corePid.load()};
    });
    testing::DevelopmentCore core(testing::DevelopmentCore::AsTheRunCommandStartsIt{});
    ASSERT_EQ(corePid.load(), core.pid());
    const unsigned port = static_cast<unsigned>(std::stoul(core.url().substr(core.url().rfind(':') + 1)));
    ASSERT_TRUE(debuggerSignals.waitForMore(1));
    testing::runProgram(CORVANE_NODE_PATH, {"-e", "process._debugProcess(" + std::to_string(core.pid()) + ")"});
    // Node takes a signal up within a turn of its event loop; the core's waits on its sockets.
    constexpr int kRoundsWhileServing = 50;
    std::vector<std::vector<unsigned>> others;
    for (int round = 0; round < kRoundsWhileServing; ++round) {
        ASSERT_TRUE(debuggerSignals.waitForMore(1));
        const std::vector<unsigned> listening = testing::listeningPortsOf(core.pid());
        if (listening != std::vector<unsigned>{port}) others.push_back(listening);
        if (round % 10 == 0) {
            EXPECT_TRUE(core.control("GET", "/_dev/vault").is_object()) << round;
        }
    }
    EXPECT_TRUE(others.empty()) << "the core listened on " << others.front().size() << " ports";
    EXPECT_FALSE(testing::somethingListensOn(testing::kNodeInspectorPort));
    EXPECT_TRUE(core.control("GET", "/_dev/vault").is_object());
}

}  // namespace
}  // namespace corvane
