#include "browser_worker/native_message_io.hpp"

#include <cerrno>
#include <string>

#include "browser_worker/worker_error.hpp"
#include "common/native_messaging_frame.hpp"

namespace corvane::browser_worker {

namespace {

// The length of the frame header: an unsigned 32-bit body length.
constexpr std::size_t kFrameHeaderBytes = 4;

CorvaneError malformedFrame() {
    return corvaneWorkerFailure(BrowserWorkerErrorCode::inboundFrameMalformed, CorvaneFailureStage::internalError,
                                "worker_inbound_frame_malformed");
}

}  // namespace

std::optional<Bytes> readExact(int fd, std::size_t count) {
    Bytes bytes = readNativeMessagingBytes(fd, count);
    if (bytes.size() != count) return std::nullopt;
    return bytes;
}

std::optional<Json> readMessage(int fd) {
    std::optional<Bytes> header = readExact(fd, kFrameHeaderBytes);
    if (!header) return std::nullopt;
    const std::uint32_t length = nativeMessagingBodyLength(*header);
    // Checked before the body is read, so the limit bounds what is held in memory.
    if (!nativeMessagingBodyLengthAllowed(length)) throw malformedFrame();
    std::optional<Bytes> body = readExact(fd, length);
    if (!body) throw malformedFrame();
    Json value = readJSONOrThrow(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!value.is_object()) throw malformedFrame();
    return value;
}

NativeMessageOutput::NativeMessageOutput(int fd, std::function<void()> outputClosed)
    : fd_(fd), outputClosed_(std::move(outputClosed)) {}

void NativeMessageOutput::writeMessage(const Json& message) {
    // A frame may carry an opened value: both copies are wiped however the write ends.
    struct WipedOnExit {
        std::string text;
        ~WipedOnExit() { secureWipe(text); }
    };
    WipedOnExit body{nativeMessagingBody(message)};
    if (body.text.size() > static_cast<std::size_t>(kNativeMessagingFrameMaximumBytes)) {
        throw corvaneWorkerFailure(BrowserWorkerErrorCode::outboundFrameTooLarge, CorvaneFailureStage::internalError,
                                   "worker_outbound_frame_too_large");
    }
    WipedOnExit frame{nativeMessagingFrame(body.text)};
    std::lock_guard<std::mutex> guard(lock_);
    try {
        writeNativeMessagingBytes(fd_, frame.text);
    } catch (const CorvaneError& error) {
        // The browser has gone: nobody is left to tell anything. Still under the lock, so no other
        // frame starts meanwhile.
        if (error.is(kPOSIXErrorDomain, EPIPE) && outputClosed_) outputClosed_();
        throw;
    }
}

void NativeMessageOutput::writeMessageIgnoringErrors(const Json& message) noexcept {
    try {
        writeMessage(message);
    } catch (...) {
        // The caller's outcome stands whether or not the browser heard of it.
    }
}

}  // namespace corvane::browser_worker
