// The native-messaging frames a browser writes, read by both readers of the framing: the
// actuator's (common/native_messaging_frame) and the browser worker's. Each reads the same byte
// stream through a real socket, whole and then cut where the input says (fuzz/chunked_stream.hpp),
// so that it meets short reads anywhere. Each reading ends as a model of the framing says, frame
// lengths reaching the limit, and read in chunks the same as read whole: the same messages, then
// the end of input or the error of the same kind (the kinds by which the two framings' errors
// correspond are in `Ending`). Every message read is written again and reads back as the same
// object.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser_worker/native_message_io.hpp"
#include "browser_worker/worker_error.hpp"
#include "common/native_messaging_frame.hpp"
#include "common/requester_runtime_error.hpp"
#include "fuzz/chunked_stream.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/corvane_error.hpp"

using namespace corvane;

namespace {

constexpr auto kLargestBody = static_cast<std::size_t>(kNativeMessagingFrameMaximumBytes);
// Room for a frame at the limit, its header and a frame after it.
constexpr std::size_t kLargestStream = kLargestBody + 64 * 1024;
// The body length before each body.
constexpr std::size_t kHeaderBytes = 4;

// How a stream ends, by the framing; each reader turns most of these into errors of its own.
enum class Ending {
    endOfInput,     // between frames
    headerCut,      // one to three header bytes: the actuator's code 1, the end of input for the worker
    lengthInvalid,  // 0 or above the limit: the actuator's code 2, the worker's malformed frame
    bodyAbsent,     // nothing after the header: the actuator's code 3, the worker's malformed frame
    bodyCut,        // some of the body: the actuator's code 1, the worker's malformed frame
    notJSON,        // the JSON reader's error, passed on by both
    notObject,      // the actuator's code 3, the worker's malformed frame
};

// What one reader read: the messages, then how it ended (an error's domain and code, or none).
struct Reading {
    std::vector<Json> messages;
    std::optional<std::pair<std::string, std::int64_t>> error;
    bool operator==(const Reading&) const = default;
};

using Reader = std::optional<Json> (*)(int);

Reading readAll(int socket, Reader read) {
    Reading reading;
    try {
        while (std::optional<Json> message = read(socket)) reading.messages.push_back(std::move(*message));
    } catch (const CorvaneError& error) {
        reading.error = {error.domain(), error.code()};
    }
    return reading;
}

struct Model {
    std::vector<Json> messages;
    Ending ending = Ending::endOfInput;
    std::optional<std::pair<std::string, std::int64_t>> jsonError;
};

Model modelOf(std::string_view stream) {
    Model model;
    for (;;) {
        if (stream.empty()) return model;
        if (stream.size() < kHeaderBytes) {
            model.ending = Ending::headerCut;
            return model;
        }
        const std::size_t length = fuzzing::littleEndian(stream.substr(0, kHeaderBytes));
        stream.remove_prefix(kHeaderBytes);
        if (length == 0 || length > kLargestBody) {
            model.ending = Ending::lengthInvalid;
            return model;
        }
        if (stream.size() < length) {
            model.ending = stream.empty() ? Ending::bodyAbsent : Ending::bodyCut;
            return model;
        }
        try {
            Json body = readJSONOrThrow(stream.substr(0, length));
            if (!body.is_object()) {
                model.ending = Ending::notObject;
                return model;
            }
            model.messages.push_back(std::move(body));
        } catch (const CorvaneError& error) {
            model.ending = Ending::notJSON;
            model.jsonError = {error.domain(), error.code()};
            return model;
        }
        stream.remove_prefix(length);
    }
}

Reading actuatorReading(const Model& model) {
    Reading reading{model.messages, {}};
    auto code = [](RequesterRuntimeErrorCode code) {
        return std::pair<std::string, std::int64_t>{kRequesterRuntimeErrorDomain, static_cast<std::int64_t>(code)};
    };
    switch (model.ending) {
        case Ending::endOfInput: break;
        case Ending::headerCut:
        case Ending::bodyCut: reading.error = code(RequesterRuntimeErrorCode::frameEndedEarly); break;
        case Ending::lengthInvalid: reading.error = code(RequesterRuntimeErrorCode::frameLengthInvalid); break;
        case Ending::bodyAbsent:
        case Ending::notObject: reading.error = code(RequesterRuntimeErrorCode::frameJSONInvalid); break;
        case Ending::notJSON: reading.error = model.jsonError; break;
    }
    return reading;
}

Reading workerReading(const Model& model) {
    Reading reading{model.messages, {}};
    switch (model.ending) {
        case Ending::endOfInput:
        case Ending::headerCut: break;
        case Ending::lengthInvalid:
        case Ending::bodyAbsent:
        case Ending::bodyCut:
        case Ending::notObject:
            reading.error = {browser_worker::kBrowserWorkerErrorDomain,
                             static_cast<std::int64_t>(browser_worker::BrowserWorkerErrorCode::inboundFrameMalformed)};
            break;
        case Ending::notJSON: reading.error = model.jsonError; break;
    }
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<fuzzing::ChunkedStream> stream = fuzzing::chunkedStreamOf(fuzzing::textOf(data, size), kLargestStream);
    if (!stream || !fuzzing::jsonWithinBudget(stream->bytes, kLargestBody)) return 0;
    const Model model = modelOf(stream->bytes);
    struct Side {
        Reader read;
        Reading expected;
        const char* differs;
        const char* differsInChunks;
    };
    for (const Side& side : {Side{readRequesterRuntimeNativeMessage, actuatorReading(model),
                                  "the actuator's reader did not end as the framing says",
                                  "the actuator's reader, the stream in chunks, did not end as the framing says"},
                             Side{browser_worker::readMessage, workerReading(model),
                                  "the worker's reader did not end as the framing says",
                                  "the worker's reader, the stream in chunks, did not end as the framing says"}}) {
        auto readStream = [&](int socket) { return readAll(socket, side.read); };
        if (stream->bytes.size() <= fuzzing::kLongestStreamReadTwice &&
            fuzzing::readInChunks(stream->bytes, {}, readStream) != side.expected) {
            fuzzing::finding(side.differs);
        }
        if (fuzzing::readInChunks(stream->bytes, stream->chunks, readStream) != side.expected) {
            fuzzing::finding(side.differsInChunks);
        }
    }

    // Written again through the actuator's writer into a memory file, each message reads back as
    // itself.
    for (const Json& message : model.messages) {
        if (nativeMessagingBody(message).size() > fuzzing::kLongestStreamReadTwice) continue;
        const int file = memfd_create("native-messaging-frame", MFD_CLOEXEC);
        if (file < 0) fuzzing::finding("no memory file");
        try {
            writeRequesterRuntimeNativeMessage(message, file);
            lseek(file, 0, SEEK_SET);
            std::optional<Json> reread = readRequesterRuntimeNativeMessage(file);
            if (!reread || *reread != message) fuzzing::finding("a written message reads back as another object");
        } catch (const CorvaneError&) {
            fuzzing::finding("a message read could not be written again");
        }
        close(file);
    }
    return 0;
}
