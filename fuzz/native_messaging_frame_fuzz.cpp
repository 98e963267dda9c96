// The native-messaging frames a browser writes, read by both readers of the framing: the
// actuator's (common/native_messaging_frame) and the browser worker's. Each reads the same byte
// stream through a real socket; both must read the same messages and end the same way (both at the
// end of input, or both refusing, save a header cut short, which each framing reads by its own
// rule), and every message read is written again and reads back as the same object.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "browser_worker/native_message_io.hpp"
#include "platform/corvane_error.hpp"
#include "common/native_messaging_frame.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace corvane;

namespace {

// The stream is written whole before it is read, so it must fit the socket's buffer; the readers'
// paths are all reached by far shorter streams.
constexpr std::size_t kLargestStream = 128 * 1024;

// The messages one reader reads from the stream, up to the end of input or its first refusal, and
// which of the two ended it.
struct Reading {
    std::vector<Json> messages;
    bool refused = false;
};

Reading messagesRead(std::string_view stream, const std::function<std::optional<Json>(int)>& read) {
    fuzzing::SocketPair sockets(4 * kLargestStream);
    writeNativeMessagingBytes(sockets.sender, stream);
    shutdown(sockets.sender, SHUT_WR);
    Reading reading;
    try {
        while (std::optional<Json> message = read(sockets.receiver)) reading.messages.push_back(std::move(*message));
    } catch (const CorvaneError&) {
        reading.refused = true;
    }
    return reading;
}

// Whether the stream, followed frame by frame through the lengths it announces, ends inside a
// header (one to three bytes left).
bool endsInAShortHeader(std::string_view stream) {
    constexpr std::size_t kHeaderBytes = 4;
    std::size_t at = 0;
    while (stream.size() - at >= kHeaderBytes) {
        const auto* header = reinterpret_cast<const unsigned char*>(stream.data() + at);
        const std::uint64_t length = std::uint64_t{header[0]} | std::uint64_t{header[1]} << 8 |
                                     std::uint64_t{header[2]} << 16 | std::uint64_t{header[3]} << 24;
        if (length > stream.size() - at - kHeaderBytes) return false;
        at += kHeaderBytes + length;
    }
    return at < stream.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kLargestStream) return 0;
    const std::string_view stream = fuzzing::textOf(data, size);
    const Reading actuator = messagesRead(stream, readRequesterRuntimeNativeMessage);
    const Reading worker = messagesRead(stream, browser_worker::readMessage);
    if (actuator.messages != worker.messages) fuzzing::finding("the two readers read different messages");
    // A header cut short is the one end the two framings read apart: the worker takes it as the end
    // of its input (the browser went away), the actuator's reader refuses it as a frame ended early.
    const bool headerCutShort = actuator.refused && !worker.refused && endsInAShortHeader(stream);
    if (actuator.refused != worker.refused && !headerCutShort) {
        fuzzing::finding("one reader refused where the other met the end");
    }
    const std::vector<Json>& actuatorRead = actuator.messages;

    for (const Json& message : actuatorRead) {
        if (!message.is_object()) fuzzing::finding("a message that is not an object was read");
        fuzzing::SocketPair again(4 * kLargestStream);
        try {
            writeRequesterRuntimeNativeMessage(message, again.sender);
        } catch (const CorvaneError&) {
            fuzzing::finding("a message read could not be written again");
        }
        shutdown(again.sender, SHUT_WR);
        std::optional<Json> reread = readRequesterRuntimeNativeMessage(again.receiver);
        if (!reread || *reread != message) fuzzing::finding("a written message reads back as another object");
    }
    return 0;
}
