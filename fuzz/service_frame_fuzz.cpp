// The local service's frame reader, fed a peer's byte stream through a real socket, whole and then
// cut where the input says (fuzz/chunked_stream.hpp), so that it meets short reads anywhere. Both
// readings end the way a model of the framing says, frame lengths reaching the cap, and so the same
// way; every frame read is encoded again and reads back as the same object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/chunked_stream.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/corvane_error.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/xpc_error.hpp"

using namespace corvane;

namespace {

// Room for a frame at the cap, its header and a frame after it.
constexpr std::size_t kLargestStream = xpc::kXpcMaximumFrameBytes + 64 * 1024;

// The frames read from a stream, up to the first read that is not a frame, and how that one ended.
struct Reading {
    std::vector<Json> frames;
    xpc::FrameReadStatus end = xpc::FrameReadStatus::endOfStream;
    bool operator==(const Reading&) const = default;
};

Reading readAll(int socket) {
    Reading reading;
    for (;;) {
        xpc::FrameReadResult result = xpc::readFrame(socket);
        if (result.status != xpc::FrameReadStatus::frame) {
            reading.end = result.status;
            return reading;
        }
        reading.frames.push_back(std::move(result.object));
    }
}

// What the framing makes of the stream: frames announced by a 4-byte little-endian length, each
// body 1 byte to the cap and a JSON object; a stream that stops between frames ends them, one that
// stops inside a frame fails.
Reading modelReading(std::string_view stream) {
    Reading reading;
    for (;;) {
        if (stream.empty()) return reading;
        if (stream.size() < xpc::kXpcFrameHeaderBytes) {
            reading.end = xpc::FrameReadStatus::failed;
            return reading;
        }
        const std::size_t length = fuzzing::littleEndian(stream.substr(0, xpc::kXpcFrameHeaderBytes));
        stream.remove_prefix(xpc::kXpcFrameHeaderBytes);
        if (length > xpc::kXpcMaximumFrameBytes || length == 0) {
            reading.end = length == 0 ? xpc::FrameReadStatus::malformed : xpc::FrameReadStatus::oversized;
            return reading;
        }
        if (stream.size() < length) {
            reading.end = xpc::FrameReadStatus::failed;
            return reading;
        }
        std::optional<Json> body = readJSON(stream.substr(0, length));
        if (!body || !body->is_object()) {
            reading.end = xpc::FrameReadStatus::malformed;
            return reading;
        }
        reading.frames.push_back(std::move(*body));
        stream.remove_prefix(length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<fuzzing::ChunkedStream> stream = fuzzing::chunkedStreamOf(fuzzing::textOf(data, size), kLargestStream);
    if (!stream || !fuzzing::jsonWithinBudget(stream->bytes, xpc::kXpcMaximumFrameBytes)) return 0;
    const Reading expected = modelReading(stream->bytes);
    if (stream->bytes.size() <= fuzzing::kLongestStreamReadTwice &&
        fuzzing::readInChunks(stream->bytes, {}, readAll) != expected) {
        fuzzing::finding("the stream read whole did not read as the framing says");
    }
    if (fuzzing::readInChunks(stream->bytes, stream->chunks, readAll) != expected) {
        fuzzing::finding("the stream read in chunks did not read as the framing says");
    }

    for (const Json& frame : expected.frames) {
        std::string encoded;
        try {
            encoded = xpc::encodeFrame(frame);
        } catch (const CorvaneError& error) {
            // Written again, a body near the cap may pass it (1e9 is written 1000000000.0).
            if (error.is(xpc::kXpcErrorDomain, xpc::kXpcMessageTooLarge)) continue;
            fuzzing::finding("a frame read could not be encoded again");
        }
        // The library's own compact text of the frame, which every earlier build wrote.
        const std::string libraryText = frame.dump(-1, ' ', false, Json::error_handler_t::strict);
        if (std::string_view(encoded).substr(xpc::kXpcFrameHeaderBytes) != libraryText) {
            fuzzing::finding("an encoded frame is not the library's text of the object");
        }
        if (encoded.size() > fuzzing::kLongestStreamReadTwice) continue;
        Reading reread = fuzzing::readInChunks(encoded, {}, readAll);
        if (reread.frames.size() != 1 || reread.frames[0] != frame) {
            fuzzing::finding("an encoded frame reads back as another object");
        }
    }
    return 0;
}
