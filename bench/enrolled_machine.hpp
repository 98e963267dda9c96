#pragma once

// The benchmarks' common start: the machine's actuator service started, the machine enrolled and
// the agent's actor approved for pairing at the core, as the run command and a person would.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/end_to_end_machine.hpp"

namespace corvane::bench {

// How long a benchmark waits for root to lay the distribution out, in tenths of a second: time for a
// person or a script to act.
inline constexpr int kRootLayoutWaitTenths = 6000;

// The distribution laid out as root installs a release: its build directory and carrier made root's
// and writable by no one else, by root, while this process (which cannot) waits. Prints what to lay
// out and the file root creates when done; false when it was not done in time.
inline bool awaitRootLayout(testing::EndToEndMachine& machine) {
    const std::string actuator = machine.component("corvane-requester-actuator");
    const std::string buildDirectory = actuator.substr(0, actuator.rfind('/'));
    const std::string builds = buildDirectory.substr(0, buildDirectory.rfind('/'));
    const std::string root = builds.substr(0, builds.rfind('/'));
    const std::string done = root + "/laid-out";
    std::printf("root layout: %s %s/runtime-receipt.carrier; waiting for %s\n", buildDirectory.c_str(), root.c_str(),
                done.c_str());
    std::fflush(stdout);
    for (int waited = 0; waited < kRootLayoutWaitTenths; ++waited) {
        if (::access(done.c_str(), F_OK) == 0) return true;
        ::usleep(100000);
    }
    std::fprintf(stderr, "the distribution was not laid out as root\n");
    return false;
}

// False, with what went wrong on standard error, when the service or the enrollment failed. With
// CORVANE_BENCH_ROOT_LAYOUT set, the distribution is first laid out as root's (awaitRootLayout).
inline bool startEnrolledMachine(testing::EndToEndMachine& machine, const std::string& actor) {
    if (std::getenv("CORVANE_BENCH_ROOT_LAYOUT") != nullptr && !awaitRootLayout(machine)) return false;
    if (!machine.startService()) {
        std::fprintf(stderr, "the actuator service did not start:\n%s\n", machine.serviceErrors().c_str());
        return false;
    }
    const testing::ProgramResult enrollment = machine.enroll();
    if (enrollment.exitStatus != 0) {
        std::fprintf(stderr, "enrollment failed:\n%s\n", enrollment.standardError.c_str());
        return false;
    }
    machine.core().control("POST", "/_dev/pairing",
                           Json{{"decision", "approve"}, {"vault_id", "vault_development"}, {"local_channel_actor_id", actor}});
    return true;
}

}  // namespace corvane::bench
