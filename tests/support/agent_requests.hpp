#pragma once

#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane::testing {

// One agent request line of the controller's stdio protocol for the core's `path`.
Json agentRequestLine(const std::string& method, const std::string& path, const Json& payload,
                      const std::string& profile, const std::string& actor);

// The command descriptor of a simple command run as `argv`, its executable named by its resolved
// path, device and inode as the actuator checks them.
Json simpleCommandDescriptor(const std::vector<std::string>& argv);

}  // namespace corvane::testing
