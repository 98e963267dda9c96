#pragma once

// The benchmarks' common start: the machine's actuator service started, the machine enrolled and
// the agent's actor approved for pairing at the core, as the run command and a person would.

#include <cstdio>
#include <string>

#include "tests/support/end_to_end_machine.hpp"

namespace corvane::bench {

// False, with what went wrong on standard error, when the service or the enrollment failed.
inline bool startEnrolledMachine(testing::EndToEndMachine& machine, const std::string& actor) {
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
