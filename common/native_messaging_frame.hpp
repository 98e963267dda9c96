#pragma once

// Native-messaging frames, the framing a browser speaks with a native host on its standard input
// and output: a 4-byte little-endian body length, then that many bytes of UTF-8 JSON whose top
// level is an object. Errors are "CorvaneRequesterRuntime" codes 1 to 4
// (common/requester_runtime_error.hpp); read and write failures of the descriptor are
// "NSPOSIXErrorDomain" with the errno; the JSON reader's and writer's errors pass through.
//
// No lock is taken: a caller sharing one output descriptor between threads serialises whole frames.
// The pieces below the two routines are shared with the browser worker, whose own reader and
// writer keep the same framing under different end-of-input rules and error codes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The largest frame body either way: what browsers accept from a native host.
inline constexpr std::int64_t kNativeMessagingFrameMaximumBytes = 1048576;

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// Up to `count` bytes, reading until they are all there or the input ends (fewer then). Read
// failures are "NSPOSIXErrorDomain" errors.
Bytes readNativeMessagingBytes(int fd, std::size_t count);

// The body length a 4-byte header announces (little-endian).
std::uint32_t nativeMessagingBodyLength(const Bytes& header);

// Whether a body of that many bytes may travel in a frame: 1 to the frame limit.
bool nativeMessagingBodyLengthAllowed(std::uint64_t length);

// The body of an outgoing message: sorted keys, compact, "/" escaped. The writer's errors pass on.
std::string nativeMessagingBody(const Json& message);

// Header and body of one frame, as one buffer.
std::string nativeMessagingFrame(std::string_view body);

// Writes all the bytes, looping over short writes and interrupted calls; a failure is
// "NSPOSIXErrorDomain" with the errno (EPIPE when the reader has gone).
void writeNativeMessagingBytes(int fd, std::string_view bytes);

// Exactly `count` bytes; none when the input ends before the first byte; code 1 when it ends later.
// A count of 0 reads nothing.
std::optional<Bytes> readRequesterRuntimeExactBytes(int fd, std::size_t count);

// The next frame's object, or none when the input ends cleanly between frames. Codes 1 to 3.
std::optional<Json> readRequesterRuntimeNativeMessage(int fd);

// One frame (sorted keys, "/" escaped), header and body as one buffer. Code 4 above the limit.
void writeRequesterRuntimeNativeMessage(const Json& message, int fd);

}  // namespace corvane
