#pragma once

#include <sys/types.h>

namespace corvane::testing {

// Stops (SIGSTOP) the keeper of the job whose command's process is `command` (its parent) and
// returns once it is stopped; gives its pid, or -1. A service killed outright closes its keepers'
// control pipes as it dies, and a keeper still running often ends its job before its parent-death
// signal ends it; a stopped one is ended with nothing done, as when that signal comes first. A test
// that shows what a job cut off by a killed service leaves stops the keeper before the kill.
pid_t stopKeeperOf(pid_t command);

}  // namespace corvane::testing
