#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"

namespace corvane::xpc {

// Largest frame body in either direction. The largest legitimate message is a park reply: one
// delivery job and up to 128 browser contexts. A context holds ids, origins, two addresses and
// the extension's field summary; with both addresses at the 8 KiB that web servers accept in a
// request line, a context stays well under 56 KiB, so 128 of them and a job fit in 8 MiB with
// room to spare. Every other message is a single request built from at most one 1 MiB native or
// lifecycle frame, or a reply of a few fields. A frame above the cap is never read: the
// connection is closed instead, so a peer cannot make the other side hold more than this.
inline constexpr std::size_t kXpcMaximumFrameBytes = 8 * 1024 * 1024;

// Each frame: a 4-byte little-endian body length, then the body, one UTF-8 JSON object.
inline constexpr std::size_t kXpcFrameHeaderBytes = 4;

// Encodes an object as one frame. Types survive the trip: booleans stay booleans, integers stay
// integers and a double keeps its decimal point (1.0 is written "1.0"), so the reader on the other
// side rebuilds the same value. Throws "CorvaneJSON" code 1 for a value JSON cannot carry (NaN,
// infinities, binary, ill-formed UTF-8) and "CorvaneXPC" code 5 for a body above the cap.
std::string encodeFrame(const Json& object);

// The same bytes as encodeFrame of {"id": callId, "reply": reply}, without copying the reply,
// which may be a delivery job and its browser contexts, into a new object first.
std::string encodeReplyFrame(std::int64_t callId, const Json& reply);

// Writes all of `frame` to a socket (MSG_NOSIGNAL: a gone peer is an error, not a signal). False
// when the socket failed, or when the whole frame was not taken by `steadyDeadline` on the current
// clock (kNoDeadline: no limit), which leaves the stream cut inside a frame and so unusable.
bool writeFrame(int socket, std::string_view frame, std::int64_t steadyDeadline = kNoDeadline);

enum class FrameReadStatus {
    frame,       // one object was read
    endOfStream, // the peer closed (or the socket was shut down) between frames
    failed,      // the socket failed, or closed inside a frame
    oversized,   // the header announced a body above the cap; nothing of it was read
    malformed,   // an empty body, or one that is not a JSON object under the strict reader
    overdue,     // the frame had begun, and its rest did not arrive within the reader's limit
};

struct FrameReadResult {
    FrameReadStatus status = FrameReadStatus::failed;
    Json object;
};

// Reads one frame from a blocking socket. The wait for a frame to begin has no limit; once its first
// byte arrived, the rest must arrive within `restLimitMilliseconds` on the current clock
// (kNoDeadline: no limit), else the read ends as overdue, with the stream cut inside a frame.
FrameReadResult readFrame(int socket, std::int64_t restLimitMilliseconds = kNoDeadline);

}  // namespace corvane::xpc
