/*
 * Runs a program with its standard input and output on pipes and exchanges length-prefixed JSON
 * messages with it. nextFrame() and outputEnds() both pull bytes through readSome(), which gathers
 * them in one buffer and remembers when the output ended, so bytes beyond one frame wait there for
 * the next call. The destructor closes both pipes, then kills and reaps the process unless
 * exitStatus() has already reaped it.
 */
#include "tests/support/native_messaging_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/native_messaging_frame.hpp"
#include "tests/support/run_program.hpp"

namespace corvane::testing {

// Writes the lowest byte first: a length of 300 (0x12C) gives the bytes 2C 01 00 00.
std::string nativeMessagingHeader(std::uint32_t length) {
    return std::string{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                       static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
}

std::string nativeMessagingFrameBytes(const Json& message) { return nativeMessagingFrame(nativeMessagingBody(message)); }

NativeMessagingHarness::NativeMessagingHarness(const std::string& program, const std::vector<std::string>& arguments,
                                               const std::map<std::string, std::string>& environment) {
    int in[2], out[2];
    // Close-on-exec keeps the test's own pipe ends out of the program; if it inherited the writing
    // end of its input, closeInput() would never show it an end of input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    int spawned = spawnProgram(pid_, program, arguments, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // The program has its own copy by now. While this one stayed open, reading the output would
    // never report its end.
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    // A host that already ended must not end the test through SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
}

NativeMessagingHarness::~NativeMessagingHarness() {
    closeInput();
    closeOutput();
    if (pid_ > 0) {
        int status = 0;
        // Zero means the process still runs. After any other result no signal is sent, since the
        // pid may no longer be the host's.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

void NativeMessagingHarness::send(const Json& message) { sendBytes(nativeMessagingFrameBytes(message)); }

void NativeMessagingHarness::sendBytes(const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // A pipe may take only part of the bytes, so the loop goes on from `offset`.
        ssize_t written = write(input_, bytes.data() + offset, bytes.size() - offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw std::runtime_error("the host's input is closed");
        offset += static_cast<std::size_t>(written);
    }
}

void NativeMessagingHarness::closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

void NativeMessagingHarness::closeOutput() {
    if (output_ >= 0) close(output_);
    output_ = -1;
}

// True only when bytes were added to the buffer. False covers both a timeout and the end of the
// output; `ended_` tells them apart.
bool NativeMessagingHarness::readSome(std::chrono::steady_clock::time_point until) {
    if (ended_ || output_ < 0) return false;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd descriptor{output_, POLLIN, 0};
    // A deadline already passed becomes a timeout of zero, so bytes waiting in the pipe are still
    // read.
    int ready = poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(remaining.count(), 0)));
    if (ready <= 0) return false;
    char buffer[65536];
    ssize_t got = read(output_, buffer, sizeof buffer);
    if (got <= 0) {
        ended_ = true;
        return false;
    }
    buffered_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

std::optional<Json> NativeMessagingHarness::nextFrame(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (buffered_.size() >= 4) {
            const auto* header = reinterpret_cast<const unsigned char*>(buffered_.data());
            // The header bytes 2C 01 00 00 give 44 + 256 = 300, so the frame is whole once 304
            // bytes are buffered.
            const std::size_t length = std::size_t{header[0]} | std::size_t{header[1]} << 8 |
                                       std::size_t{header[2]} << 16 | std::size_t{header[3]} << 24;
            if (buffered_.size() >= 4 + length) {
                std::optional<Json> message = readJSON(std::string_view(buffered_).substr(4, length));
                // Removed whatever readJSON made of the body, so the next call starts at a header
                // again.
                buffered_.erase(0, 4 + length);
                return message;
            }
        }
        if (!readSome(until)) return std::nullopt;
    }
}

bool NativeMessagingHarness::outputEnds(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (readSome(until)) {
    }
    // Bytes left in the buffer from before this call also make the answer false.
    return ended_ && buffered_.empty();
}

int NativeMessagingHarness::exitStatus() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t waited = -1;
    while ((waited = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // A reaped pid can be given to another process; -1 keeps the destructor from killing that one
    // and makes a second call return -1.
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvane::testing
