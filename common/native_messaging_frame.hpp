#pragma once

// Native-messaging frames, the framing a browser speaks with a native host on its standard input
// and output: a 4-byte little-endian body length, then that many bytes of UTF-8 JSON whose top
// level is an object. Errors are "CorvaneRequesterRuntime" codes 1 to 4
// (common/requester_runtime_error.hpp); read and write failures of the descriptor are
// "NSPOSIXErrorDomain" with the errno; the JSON reader's and writer's errors pass through.
//
// No lock is taken: a caller sharing one output descriptor between threads serialises whole frames.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The largest frame body either way: what browsers accept from a native host.
inline constexpr std::int64_t kNativeMessagingFrameMaximumBytes = 1048576;

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// Exactly `count` bytes; none when the input ends before the first byte; code 1 when it ends later.
// A count of 0 reads nothing.
std::optional<Bytes> readRequesterRuntimeExactBytes(int fd, std::size_t count);

// The next frame's object, or none when the input ends cleanly between frames. Codes 1 to 3.
std::optional<Json> readRequesterRuntimeNativeMessage(int fd);

// One frame (sorted keys, "/" escaped), header and body as two writes. Code 4 above the limit.
void writeRequesterRuntimeNativeMessage(const Json& message, int fd);

}  // namespace corvane
