#pragma once

#include <functional>

namespace corvane::testing {

// Runs `body` in a child process with a mount namespace of its own, in which an empty file system
// covers /run: no system bus socket, so polkit cannot be reached (nor a journal), as on a machine
// where neither runs. Nothing outside the child sees the change. Gives what `body` returned, -1
// when it did not return or the namespace could not be made. Needs root.
int withoutSystemBus(const std::function<int()>& body);

}  // namespace corvane::testing
