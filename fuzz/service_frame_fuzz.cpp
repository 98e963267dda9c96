// The local service's frame reader, fed a peer's byte stream through a real socket. Every frame it
// reads is encoded again and reads back as the same object.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/xpc/frame.hpp"

using namespace corvane;

namespace {

// The stream is written whole before it is read, so it must fit the socket's buffer; the reader's
// paths are all reached by far shorter streams.
constexpr std::size_t kLargestStream = 128 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kLargestStream) return 0;
    fuzzing::SocketPair sockets(4 * kLargestStream);
    if (!xpc::writeFrame(sockets.sender, fuzzing::textOf(data, size))) fuzzing::finding("the stream did not fit");
    shutdown(sockets.sender, SHUT_WR);

    for (;;) {
        xpc::FrameReadResult result = xpc::readFrame(sockets.receiver);
        if (result.status != xpc::FrameReadStatus::frame) break;
        if (!result.object.is_object()) fuzzing::finding("a frame that is not an object was read");
        fuzzing::SocketPair again(4 * kLargestStream);
        if (!xpc::writeFrame(again.sender, xpc::encodeFrame(result.object))) fuzzing::finding("a frame did not fit");
        shutdown(again.sender, SHUT_WR);
        xpc::FrameReadResult reread = xpc::readFrame(again.receiver);
        if (reread.status != xpc::FrameReadStatus::frame || reread.object != result.object) {
            fuzzing::finding("an encoded frame reads back as another object");
        }
    }
    return 0;
}
