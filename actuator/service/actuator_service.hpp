#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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
// The least stack limit (RLIMIT_STACK, its soft value) the service starts under. The C library
// gives every thread the service starts a stack of that limit, and the main thread grows its own
// up to it; the deepest work any of them does (an ML-DSA-65 signature of a lifecycle envelope, a
// JSON reading nested as deep as its parser allows, with a sanitizer build's wider frames) must fit,
// or the service dies of SIGSEGV mid-way and says nothing: under 80 KiB it died so at its start
// (the runtime's measurement reads its files through a large buffer on the stack). Its test build,
// with the address sanitizer's wider frames, started and served a run bundle under 128 KiB; the
// least leaves eight times that for the work no such run reaches (a setup's signature, a browser
// fill), and is an eighth of the usual 8 MiB.
inline constexpr std::size_t kServiceLeastStackBytes = 1024 * 1024;
// Said, followed by the limit and the least, when the stack limit is lower; the start then ends
// with kStackLimitTooLowStatus before anything else runs.
inline constexpr const char* kStackLimitTooLowLine = "requester actuator cannot start: the stack limit leaves it too little room: ";
// The exit status of that start (EX_OSERR: a limit of the system, not the service's own state).
inline constexpr int kStackLimitTooLowStatus = 71;

// Every mode of the program (the service's, a maintenance reset, a pin status...) runs on the same
// libraries and measures the same runtime, so each refuses the same stack: below the least it says
// kStackLimitTooLowLine with the limit and the least and gives kStackLimitTooLowStatus; none
// otherwise.
std::optional<int> refusedForItsStack();

// The service mode: the stack limit's check (a line and kStackLimitTooLowStatus below the least),
// the custody-lock notice, the check that children can start (a notice when they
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
