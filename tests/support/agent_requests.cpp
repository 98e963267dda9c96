/*
 * Builds two JSON values for tests: a version 1 request envelope whose query is empty, and a
 * command descriptor that ties an argv to the file it runs on disk.
 */
#include "tests/support/agent_requests.hpp"

#include <sys/stat.h>

#include <cstdint>

#include "actuator/foundation/record_utilities.hpp"

namespace corvane::testing {

Json agentRequestLine(const std::string& method, const std::string& path, const Json& payload,
                      const std::string& profile, const std::string& actor) {
    return Json{{"version", 1},
                {"interface", "mcp_request"},
                {"request",
                 {{"method", method},
                  {"path", path},
                  {"query", Json::object()},
                  {"payload", payload},
                  {"client_profile_id", profile},
                  {"local_channel_actor_id", actor}}}};
}

Json simpleCommandDescriptor(const std::vector<std::string>& argv) {
    // An empty argv throws std::out_of_range here. Only the identity uses the resolved path; the
    // descriptor's argv stays as given.
    const std::string executable = resolvedFilePath(argv.at(0));
    // Zeroed first, so a failed stat leaves device and inode at 0.
    struct stat status {};
    ::stat(executable.c_str(), &status);
    return Json{{"is_simple", true},
                {"argv", argv},
                {"executable_identity",
                 {{"realpath", executable},
                  {"device", static_cast<std::int64_t>(status.st_dev)},
                  {"inode", static_cast<std::int64_t>(status.st_ino)}}}};
}

}  // namespace corvane::testing
