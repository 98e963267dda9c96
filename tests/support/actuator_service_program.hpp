#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/runtime_build.hpp"
#include "tests/support/spawned_process.hpp"

namespace corvane::testing {

// The service hashes its whole distribution, its own tens of megabytes included, before it
// listens; under the sanitizers that takes seconds, not the milliseconds of a queued task.
inline constexpr std::chrono::milliseconds kServiceStartLimit{120'000};

// The distribution an actuator program under test runs from: the built actuator at
// `actuatorPath` ships as the build's actuator, installed with its carrier two levels above the
// build, so it measures itself at every start exactly as an installed one does.
RuntimeBuildOptions installedActuator(const std::string& actuatorPath);

// The lines of a text file (none when it cannot be read) and the blank-separated words of a line.
std::vector<std::string> fileLines(const std::string& path);
// The same lines, or text, without the service's one line on where its jobs run when it was given
// no cgroup of its own: that depends on the machine the test runs on (a terminal's cgroup on a
// desktop, the hierarchy's root in a container), not on what the test asks of the service.
std::vector<std::string> withoutJobPlacementLine(std::vector<std::string> lines);
std::string withoutJobPlacementLine(const std::string& text);
std::vector<std::string> words(const std::string& line);

// Whether a Unix socket listens at `socketPath`: /proc/net/unix shows it with the accepting flag
// (__SO_ACCEPTCON) set; a socket file alone may still be between its bind and its listen.
bool listensAt(const std::string& socketPath);
// Whether the child `pid` ended: only a zombie is left of one not reaped yet.
bool hasEnded(pid_t pid);

// Has `started` called with the pid of every service started from now on (none: an empty function),
// at once after its spawn, before it could do anything: for a test that acts on the service at a
// moment of its start (kills it in the middle of a sweep, say).
void onEachServiceStart(std::function<void(pid_t)> started);

// The actuator service (`--requester-actuator-xpc <configPath>`) of an installed distribution, in
// the current home and environment, for the life of the object: ended with SIGTERM at the latest
// when the object goes.
class ActuatorServiceProgram {
public:
    ActuatorServiceProgram(const std::string& actuator, const std::string& configPath);
    // The same with its standard output and error written to these files, and started in the cgroup
    // v2 directory `cgroup` when one is named (as a run command hands the service its cgroup).
    ActuatorServiceProgram(const std::string& actuator, const std::string& configPath, const std::string& outputFile,
                           const std::string& errorFile, const std::string& cgroup = "");
    ~ActuatorServiceProgram();
    ActuatorServiceProgram(const ActuatorServiceProgram&) = delete;
    ActuatorServiceProgram& operator=(const ActuatorServiceProgram&) = delete;

    // Waits until the service listens on its socket or ends; true when it listens.
    bool listening();
    pid_t pid() const { return process_.pid(); }
    // Ends the service with SIGTERM; gives its exit status (-1 after a signal or a second stop).
    int stop();

private:
    SpawnedProcess process_;
    bool stopped_ = false;
};

}  // namespace corvane::testing
