#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane::testing {

// A child process started with an exact argument vector (argv[0] included) that lives until the
// object goes: its standard input is a pipe, closed and reaped on destruction.
class SpawnedProcess {
public:
    SpawnedProcess(const std::string& executable, const std::vector<std::string>& argv);
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Whether the child has ended (it is left to finish() to reap).
    bool hasEnded() const;
    // Closes the child's standard input and reaps it; gives its exit status, -1 when a signal ended
    // it or it was reaped already.
    int finish();

private:
    pid_t pid_ = -1;
    int stdinWrite_ = -1;
};

}  // namespace corvane::testing
