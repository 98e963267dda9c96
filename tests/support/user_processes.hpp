#pragma once

// The processes of this test's user that a test's job left, found by their command lines.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

// The processes whose real uid is this process's (read from /proc/PID/status: a non-dumpable
// process's /proc directory is root's) and whose command line (arguments NUL-terminated, as
// /proc/PID/cmdline has them) `matches`. A process that ends while it is read is left out.
std::vector<pid_t> processesOfThisUser(const std::function<bool(const std::string& commandLine)>& matches);

}  // namespace corvane::testing
