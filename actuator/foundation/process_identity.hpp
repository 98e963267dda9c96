#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace corvane {

// What the actuator reads about a local process. Every field is empty when it cannot be read;
// callers decide what such a process is.
struct ProcessSnapshot {
    std::optional<std::int32_t> parentPid;
    std::string path;
    std::vector<std::string> arguments;
};

std::string processPath(std::int32_t pid);
ProcessSnapshot processSnapshot(std::int32_t pid);
// The path and arguments alone (parentPid stays empty), for a process pinned already: the pin read
// its stat and answers for its parent, so reading the stat again would only repeat that reading.
ProcessSnapshot processPathAndArguments(std::int32_t pid);
// The arguments, given the executable path its caller has just read for the process.
std::vector<std::string> processArgumentVector(std::int32_t pid, const std::string& executable);
// The argument count an area may declare: at least the program itself, and no more than a
// caller's chain ever needs to be judged by.
inline constexpr std::int32_t kMaximumArgumentCount = 1024;
// The whole vector or nothing: any malformation gives an empty list, never a partial one.
std::vector<std::string> parseProcessArgumentVector(const Bytes& area);
// SHA-256 of the arguments joined by single NULs.
std::string processArgumentDigest(const std::vector<std::string>& arguments);
// A test by names only; it proves nothing about who built the process.
bool looksLikeCorvaneProcess(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace corvane
