#pragma once

#include <functional>
#include <string>

#include "actuator/service/listener_delegate.hpp"

namespace corvane {

inline constexpr const char* kCustodyLockedNotice =
    "requester custody is locked to a previously signed build; serving custody_unavailable refusals\n";
inline constexpr const char* kRuntimeVerificationFailedLine = "requester actuator runtime verification failed\n";
// Noted at the start when no child process can start on this host, followed by the reason; the
// service goes on (browser fills need no child), and each command or in-app browser job is refused
// before its grant is spent.
inline constexpr const char* kCommandsCannotRunNotice = "requester actuator cannot run commands or the browser executor: ";
// The exit status of a start whose own runtime failed its measurement (EX_CONFIG).
inline constexpr int kRuntimeVerificationFailedStatus = 78;

// The service mode: the custody-lock notice, the check that children can start (a notice when they
// cannot), the runtime self-check, then the listener on the
// actuator's service until the process is told to end (SIGTERM or SIGINT), which ends it with 0.
// The program hands in what controllers and browser workers get; a kind without its factory is
// refused.
// `started`, when given, runs once the runtime passed its self-check, before the listener starts
// (the program's own start-up work; it must return at once; threads it starts inherit the blocked
// termination signals).
int runRequesterActuatorXPC(const std::string& configPath);
int runRequesterActuatorXPC(const std::string& configPath, const RequesterListenerFactories& factories,
                            const std::function<void()>& started = {});

}  // namespace corvane
