#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProgramResult {
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;
};

// Bytes handed to a program on one more inherited descriptor: the read end of a pipe that the runner
// fills while the program runs, then closes.
struct InheritedPipe {
    int descriptor = 3;
    std::string bytes;
};

// Runs a built program with the arguments, the given standard input and extra environment
// variables, and collects both outputs. Exit status -1 means it did not exit normally.
// Starts `path` with the arguments (the program name first, then `arguments`), the current
// environment with `environment` laid over it, and the given file actions. Gives posix_spawn's
// result; `pid` is set on success.
int spawnProgram(pid_t& pid, const std::string& path, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment, const posix_spawn_file_actions_t* actions);

// The caller's ends of the pipes on a started program's standard input and output; the caller
// closes them.
struct ProgramPipes {
    int input = -1;
    int output = -1;
};

// Starts `path` as spawnProgram does, with pipes on its standard input and output and, when
// `errorFile` is not empty, its standard error written to that file (created 0600). Gives
// posix_spawn's result; on failure no pipe is left open.
int spawnWithPipes(pid_t& pid, const std::string& path, const std::vector<std::string>& arguments, ProgramPipes& pipes,
                   const std::string& errorFile = {});

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::string& standardInput = {},
                         const std::map<std::string, std::string>& environment = {},
                         const std::optional<InheritedPipe>& inherited = std::nullopt);

}  // namespace corvane::testing
