#include "common/native_messaging_frame.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/requester_runtime_error.hpp"

namespace corvane {

namespace {

CorvaneError posixError(int error) { return CorvaneError(kPOSIXErrorDomain, error); }

void writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw posixError(errno);
        if (written == 0) throw posixError(EIO);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

std::optional<Bytes> readRequesterRuntimeExactBytes(int fd, std::size_t count) {
    Bytes buffer(count);
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t got = ::read(fd, buffer.data() + filled, count - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw posixError(errno);
        if (got == 0) {
            if (filled == 0) return std::nullopt;
            throw requesterRuntimeError(RequesterRuntimeErrorCode::frameEndedEarly);
        }
        filled += static_cast<std::size_t>(got);
    }
    return buffer;
}

std::optional<Json> readRequesterRuntimeNativeMessage(int fd) {
    std::optional<Bytes> header = readRequesterRuntimeExactBytes(fd, 4);
    if (!header) return std::nullopt;
    const std::uint64_t length = std::uint64_t{(*header)[0]} | std::uint64_t{(*header)[1]} << 8 |
                                 std::uint64_t{(*header)[2]} << 16 | std::uint64_t{(*header)[3]} << 24;
    if (length < 1 || length > static_cast<std::uint64_t>(kNativeMessagingFrameMaximumBytes)) {
        throw requesterRuntimeError(RequesterRuntimeErrorCode::frameLengthInvalid);
    }
    std::optional<Bytes> body = readRequesterRuntimeExactBytes(fd, static_cast<std::size_t>(length));
    if (!body) throw requesterRuntimeError(RequesterRuntimeErrorCode::frameJSONInvalid);
    Json value = readJSONOrThrow(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!value.is_object()) throw requesterRuntimeError(RequesterRuntimeErrorCode::frameJSONInvalid);
    return value;
}

void writeRequesterRuntimeNativeMessage(const Json& message, int fd) {
    const std::string body = writeJSON(message, JsonWriteOptions{.escapeSlashes = true});
    if (body.size() > static_cast<std::size_t>(kNativeMessagingFrameMaximumBytes)) {
        throw requesterRuntimeError(RequesterRuntimeErrorCode::frameTooLarge);
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    const unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    writeAll(fd, header, sizeof header);
    writeAll(fd, reinterpret_cast<const unsigned char*>(body.data()), body.size());
}

}  // namespace corvane
