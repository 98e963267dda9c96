#pragma once

#include <map>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProgramResult {
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;
};

// Runs a built program with the arguments, the given standard input and extra environment
// variables, and collects both outputs. Exit status -1 means it did not exit normally.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::string& standardInput = {},
                         const std::map<std::string, std::string>& environment = {});

}  // namespace corvane::testing
