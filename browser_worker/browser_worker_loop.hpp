#pragma once

// The worker's start and its input loop: one message from the browser at a time, on the calling
// thread.

#include <string>

#include "browser_worker/browser_worker_context.hpp"

namespace corvane::browser_worker {

// "chrome-extension://", a non-empty id of ASCII letters and digits, then "/".
bool validatedOrigin(const std::string& origin);

// Reads and handles messages until the input ends (status 0) or an error ends the worker: the
// fatal frame is written and the status is 2. A live action, an open park and queued work are left
// as they are; the caller ends the process at once.
int runMessageLoop(int inputFd, const BrowserWorkerContext& context);

// The whole program for one extension origin: checks it, connects to the actuator, runs the loop
// on standard input and output, and gives the exit status.
int runBrowserWorker(const std::string& origin);

}  // namespace corvane::browser_worker
