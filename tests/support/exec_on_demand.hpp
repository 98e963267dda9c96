#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/spawned_process.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

// A shell that waits until the test lets it go, then replaces itself with cat (the same process:
// same pid, same start time, another program). It lives until the object goes.
class ExecOnDemand {
public:
    ExecOnDemand();
    pid_t pid() const { return process_->pid(); }
    // Lets the shell exec and returns once the process runs the other program.
    bool exec();

private:
    TemporaryDirectory directory_;
    std::string fifo_;
    std::unique_ptr<SpawnedProcess> process_;
};

}  // namespace corvane::testing
