/*
 * Reads and writes length-prefixed JSON messages on a descriptor in layers: loops that move raw
 * bytes, helpers for the header and body, and two routines that handle a whole message. Reading
 * takes the header, checks the length, then reads and parses the body; writing serialises the
 * body, checks its size, then sends it. No state is kept between calls, so after an error in
 * mid-frame the descriptor is left wherever reading or writing stopped.
 */
#include "common/native_messaging_frame.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/requester_runtime_error.hpp"

namespace corvane {

namespace {

CorvaneError posixError(int error) { return CorvaneError(kPOSIXErrorDomain, error); }

}  // namespace

Bytes readNativeMessagingBytes(int fd, std::size_t count) {
    Bytes buffer(count);
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t got = ::read(fd, buffer.data() + filled, count - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw posixError(errno);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // Cut to what arrived, since callers tell a complete read from an early end by the size alone.
    buffer.resize(filled);
    return buffer;
}

// The lowest byte comes first: 2C 01 00 00 gives 44 + 256 = 300. A header shorter than 4 bytes
// makes at() throw.
std::uint32_t nativeMessagingBodyLength(const Bytes& header) {
    return std::uint32_t{header.at(0)} | std::uint32_t{header.at(1)} << 8 | std::uint32_t{header.at(2)} << 16 |
           std::uint32_t{header.at(3)} << 24;
}

bool nativeMessagingBodyLengthAllowed(std::uint64_t length) {
    return length >= 1 && length <= static_cast<std::uint64_t>(kNativeMessagingFrameMaximumBytes);
}

std::string nativeMessagingBody(const Json& message) {
    return writeJSON(message, JsonWriteOptions{.escapeSlashes = true});
}

std::string nativeMessagingFrame(std::string_view body) {
    // The cast keeps only 32 bits, so the size has to be checked before this call, as
    // writeRequesterRuntimeNativeMessage does.
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                      static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
    frame.append(body);
    return frame;
}

void writeNativeMessagingBytes(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw posixError(errno);
        // A write that makes no progress sets no errno and would repeat forever, so it is reported
        // as EIO.
        if (written == 0) throw posixError(EIO);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::optional<Bytes> readRequesterRuntimeExactBytes(int fd, std::size_t count) {
    Bytes buffer = readNativeMessagingBytes(fd, count);
    // Compared before the empty test, so that a count of 0 gives an empty buffer and not the none
    // that means end of input.
    if (buffer.size() == count) return buffer;
    if (buffer.empty()) return std::nullopt;
    throw requesterRuntimeError(RequesterRuntimeErrorCode::frameEndedEarly);
}

std::optional<Json> readRequesterRuntimeNativeMessage(int fd) {
    std::optional<Bytes> header = readRequesterRuntimeExactBytes(fd, 4);
    if (!header) return std::nullopt;
    const std::uint32_t length = nativeMessagingBodyLength(*header);
    // Checked before the body is read, because the read allocates the full announced length up
    // front, which could be almost 4 GiB.
    if (!nativeMessagingBodyLengthAllowed(length)) {
        throw requesterRuntimeError(RequesterRuntimeErrorCode::frameLengthInvalid);
    }
    std::optional<Bytes> body = readRequesterRuntimeExactBytes(fd, static_cast<std::size_t>(length));
    // None is a clean end only before a header; here the header has already promised at least one
    // byte.
    if (!body) throw requesterRuntimeError(RequesterRuntimeErrorCode::frameJSONInvalid);
    Json value = readJSONOrThrow(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!value.is_object()) throw requesterRuntimeError(RequesterRuntimeErrorCode::frameJSONInvalid);
    return value;
}

void writeRequesterRuntimeNativeMessage(const Json& message, int fd) {
    const std::string body = nativeMessagingBody(message);
    if (body.size() > static_cast<std::size_t>(kNativeMessagingFrameMaximumBytes)) {
        throw requesterRuntimeError(RequesterRuntimeErrorCode::frameTooLarge);
    }
    writeNativeMessagingBytes(fd, nativeMessagingFrame(body));
}

}  // namespace corvane
