#include "platform/xpc/frame.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/corvane_error.hpp"
#include "platform/xpc/xpc_error.hpp"

namespace corvane::xpc {

namespace {

// The body grows as bytes arrive rather than all at once from the header, so memory follows what
// the peer actually sent.
constexpr std::size_t kFrameReadChunkBytes = 64 * 1024;

// A writer waiting for room on a full socket, or a reader waiting for the rest of a frame, looks at
// the clock again this often, so a deadline on a test clock that is moved instead of running is
// seen soon after the move; against the real clock it only costs a wake-up per slice while the
// peer is silent.
constexpr std::int64_t kDeadlineWaitSliceMilliseconds = 50;

// How long the next poll may wait before the deadline is looked at again: 0 once it passed, -1 (no
// limit) without one.
int pollSliceBefore(std::int64_t steadyDeadline) {
    if (steadyDeadline == kNoDeadline) return -1;
    std::int64_t remaining = steadyDeadline - currentClock().steadyNanoseconds();
    if (remaining <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(kDeadlineWaitSliceMilliseconds, remaining / 1'000'000 + 1));
}

enum class ReadOutcome { done, endedBeforeFirstByte, failed, overdue };

// Reads a frame's bytes. The first byte may take any time; from then on the rest must arrive by a
// deadline `restLimitMilliseconds` after it (kNoDeadline: none).
class FrameBytesReader {
public:
    FrameBytesReader(int socket, std::int64_t restLimitMilliseconds)
        : socket_(socket), restLimitMilliseconds_(restLimitMilliseconds) {}

    // Reads exactly `size` bytes into `out`.
    ReadOutcome readExactly(char* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            if (started_ && deadline_ != kNoDeadline) {
                int timeout = pollSliceBefore(deadline_);
                if (timeout == 0) return ReadOutcome::overdue;
                struct pollfd entry = {socket_, POLLIN, 0};
                int ready = poll(&entry, 1, timeout);
                if (ready < 0 && errno != EINTR) return ReadOutcome::failed;
                // Nothing yet: look at the deadline again. Readable, hung up or failed: recv says which.
                if (ready <= 0) continue;
            }
            ssize_t count = recv(socket_, out + done, size - done, 0);
            if (count < 0 && errno == EINTR) continue;
            if (count == 0) return started_ ? ReadOutcome::failed : ReadOutcome::endedBeforeFirstByte;
            if (count < 0) return ReadOutcome::failed;
            if (!started_) {
                started_ = true;
                if (restLimitMilliseconds_ != kNoDeadline) deadline_ = steadyDeadlineAfterMilliseconds(restLimitMilliseconds_);
            }
            done += static_cast<std::size_t>(count);
        }
        return ReadOutcome::done;
    }

private:
    int socket_;
    std::int64_t restLimitMilliseconds_;
    bool started_ = false;
    std::int64_t deadline_ = kNoDeadline;
};

FrameReadStatus statusOf(ReadOutcome outcome) {
    return outcome == ReadOutcome::overdue ? FrameReadStatus::overdue : FrameReadStatus::failed;
}

}  // namespace

namespace {

// The body text of one value, refused as encodeFrame refuses it.
std::string bodyText(const Json& value) { return writeJSON(value, {.doublesKeepTheirType = true}); }

std::string framed(std::string_view body) {
    if (body.size() > kXpcMaximumFrameBytes) {
        throw CorvaneError(kXpcErrorDomain, kXpcMessageTooLarge, "message above the frame cap");
    }
    std::string frame;
    frame.reserve(kXpcFrameHeaderBytes + body.size());
    auto length = static_cast<std::uint32_t>(body.size());
    for (std::size_t i = 0; i < kXpcFrameHeaderBytes; ++i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    frame += body;
    return frame;
}

}  // namespace

std::string encodeFrame(const Json& object) { return framed(bodyText(object)); }

std::string encodeReplyFrame(std::int64_t callId, const Json& reply) {
    // The text encodeFrame writes for {"id": callId, "reply": reply}: members in key order, no
    // spaces. Written around the reply's own text so the reply is never copied into an envelope.
    std::string body = "{\"id\":" + std::to_string(callId) + ",\"reply\":";
    body += bodyText(reply);
    body += '}';
    return framed(body);
}

bool writeFrame(int socket, std::string_view frame, std::int64_t steadyDeadline) {
    std::size_t done = 0;
    while (done < frame.size()) {
        // Never blocks in send: a full socket is waited on below, where the deadline is kept.
        ssize_t count = send(socket, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        int timeout = pollSliceBefore(steadyDeadline);
        if (timeout == 0) return false;
        struct pollfd entry = {socket, POLLOUT, 0};
        if (poll(&entry, 1, timeout) < 0 && errno != EINTR) return false;
        // A socket shut down or reset shows as POLLHUP or POLLERR; the next send reports it.
    }
    return true;
}

FrameReadResult readFrame(int socket, std::int64_t restLimitMilliseconds) {
    FrameBytesReader reader(socket, restLimitMilliseconds);
    unsigned char header[kXpcFrameHeaderBytes];
    ReadOutcome headerRead = reader.readExactly(reinterpret_cast<char*>(header), sizeof header);
    if (headerRead == ReadOutcome::endedBeforeFirstByte) return {FrameReadStatus::endOfStream, {}};
    if (headerRead != ReadOutcome::done) return {statusOf(headerRead), {}};
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kXpcFrameHeaderBytes; ++i) length |= static_cast<std::uint32_t>(header[i]) << (8 * i);
    if (length > kXpcMaximumFrameBytes) return {FrameReadStatus::oversized, {}};
    if (length == 0) return {FrameReadStatus::malformed, {}};

    std::string body;
    while (body.size() < length) {
        std::size_t start = body.size();
        std::size_t chunk = std::min<std::size_t>(kFrameReadChunkBytes, length - start);
        body.resize(start + chunk);
        ReadOutcome bodyRead = reader.readExactly(body.data() + start, chunk);
        if (bodyRead != ReadOutcome::done) return {statusOf(bodyRead), {}};
    }
    std::optional<Json> value = readJSON(body);
    if (!value || !value->is_object()) return {FrameReadStatus::malformed, {}};
    return {FrameReadStatus::frame, std::move(*value)};
}

}  // namespace corvane::xpc
