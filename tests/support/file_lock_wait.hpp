#pragma once

namespace corvane::testing {

// Whether a thread of this process waits for a file lock: /proc/locks lists a waiting request
// with "->" before its type, followed by the waiter's process id.
bool thisProcessWaitsForALock();

}  // namespace corvane::testing
