#pragma once

// The worker's side of the native-messaging framing (common/native_messaging_frame.hpp): the same
// frames, with the worker's own rules. Input that ends anywhere inside a header is the end of
// input, not a fault; malformed frames and oversized messages are worker errors 1 and 2; and every
// frame to the browser goes out whole under one output lock.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane::browser_worker {

// Exactly `count` bytes, or none when the input ends first. Read failures pass on.
std::optional<Bytes> readExact(int fd, std::size_t count);

// The next message, or none at the end of input. Malformed frames are worker error 1; the JSON
// reader's errors (a body that is no JSON, or a bare scalar) pass on unchanged.
std::optional<Json> readMessage(int fd);

// Standard output toward the browser. Thread contract: any thread may write; one lock keeps each
// frame whole, and writing is the only thing done under it.
class NativeMessageOutput {
public:
    // `outputClosed` runs, under the output lock, when the browser has closed its end (EPIPE):
    // the program ends there, cleanly; tests record it instead.
    NativeMessageOutput(int fd, std::function<void()> outputClosed);

    // One frame. The message is written and measured before the lock is taken; above the frame
    // limit it is worker error 2 and nothing is written. Other write failures pass on.
    void writeMessage(const Json& message);
    // The same for frames whose failure changes nothing for the caller.
    void writeMessageIgnoringErrors(const Json& message) noexcept;

private:
    int fd_;
    std::function<void()> outputClosed_;
    std::mutex lock_;
};

}  // namespace corvane::browser_worker
