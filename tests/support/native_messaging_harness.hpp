#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::testing {

// Stands in for a browser and its extension around a native-messaging host: starts the program
// with the given arguments and extra environment, writes frames to its standard input and reads
// the frames of its standard output.
class NativeMessagingHarness {
public:
    NativeMessagingHarness(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment = {});
    // Kills the host when it is still running, then reaps it.
    ~NativeMessagingHarness();
    NativeMessagingHarness(const NativeMessagingHarness&) = delete;
    NativeMessagingHarness& operator=(const NativeMessagingHarness&) = delete;

    // One frame holding the message (sorted keys).
    void send(const Json& message);
    // Raw bytes, for frames a browser would never send.
    void sendBytes(const std::string& bytes);
    void closeInput();
    // Closes the reading end of the host's output, as a browser that went away.
    void closeOutput();

    // The next frame, or none when the output ended or nothing whole came within `limit`.
    std::optional<Json> nextFrame(std::chrono::milliseconds limit = kEventuallyLimit);
    // Whether the output ends (EOF) within `limit` with no further bytes.
    bool outputEnds(std::chrono::milliseconds limit = kEventuallyLimit);
    // Waits for the host to end; its exit status, -1 when a signal ended it.
    int exitStatus();

    pid_t pid() const { return pid_; }

private:
    bool readSome(std::chrono::steady_clock::time_point until);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool ended_ = false;
};

// The frame bytes of a message, as a browser writes them.
std::string nativeMessagingFrameBytes(const Json& message);
// A header announcing `length` bytes.
std::string nativeMessagingHeader(std::uint32_t length);

}  // namespace corvane::testing
