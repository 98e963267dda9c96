/*
 * Checks reading and writing of JSON objects framed by a four-byte length. An in-memory file
 * stands in for the stream, and its single file offset is what carries the position from one read
 * to the next. Reads are judged by the value or by the error domain and number they throw, writes
 * by the bytes left in the file.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/native_messaging_frame.hpp"
#include "common/requester_runtime_error.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

// An input that holds exactly these bytes and then ends.
class Input {
public:
    // Writing leaves the offset at the end, so it is moved back to the start; without that the
    // first read would find the end at once.
    explicit Input(const std::string& bytes) : fd_(memfd_create("frame-input", MFD_CLOEXEC)) {
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        lseek(fd_, 0, SEEK_SET);
    }
    ~Input() { close(fd_); }
    int fd() const { return fd_; }
    // What was written after the start.
    std::string all() const {
        // Finding the size moves the offset to the end, and pread leaves it there. A test that
        // reads the content afterwards has to seek back first.
        std::string out(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
        EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        return out;
    }

private:
    int fd_;
};

// The lowest byte goes first, whatever the host's byte order: a length of 10 becomes 0A 00 00 00,
// and 1048576 becomes 00 00 10 00.
std::string header(std::uint32_t length) {
    return std::string{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                       static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
}

std::string frame(const std::string& body) { return header(static_cast<std::uint32_t>(body.size())) + body; }

const std::string kRuntime = "CorvaneRequesterRuntime#";

TEST(NativeMessagingFrame, ReadOutcomes) {
    // Six bytes stand before the value and two after it, so the body comes to exactly 1048576
    // bytes.
    const std::string oneMiB = "{\"k\":\"" + std::string(1048576 - 8, 'x') + "\"}";
    ASSERT_EQ(oneMiB.size(), 1048576u);
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // "" when it reads
    } cases[] = {
        {"empty input ends cleanly", "", ""},
        {"two header bytes", std::string("\x05\x00", 2), kRuntime + "1"},
        {"length zero", header(0), kRuntime + "2"},
        {"length above the limit", header(1048577), kRuntime + "2"},
        {"length at the limit", frame(oneMiB), ""},
        {"header then end", header(10), kRuntime + "3"},
        {"body cut short", header(10) + "{\"a\"", kRuntime + "1"},
        {"body is a list", frame("[1,2]"), kRuntime + "3"},
        {"body is a bare scalar", frame("7"), "CorvaneJSON#2"},
        {"body is not JSON", frame("{nope"), "CorvaneJSON#2"},
    };
    // Where the input ends decides the outcome. No bytes at all is a clean end, two of four header
    // bytes or four of ten body bytes give error 1, and an end right after a full header gives
    // error 3.
    for (const Case& c : cases) {
        Input input(c.input);
        EXPECT_EQ(thrownError([&] { readRequesterRuntimeNativeMessage(input.fd()); }), c.error) << c.name;
    }
}

TEST(NativeMessagingFrame, FramesBackToBackThenCleanEnd) {
    Input input(frame("{\"n\":1}") + frame("{\"n\":2}"));
    EXPECT_EQ(readRequesterRuntimeNativeMessage(input.fd()), (Json{{"n", 1}}));
    EXPECT_EQ(readRequesterRuntimeNativeMessage(input.fd()), (Json{{"n", 2}}));
    EXPECT_EQ(readRequesterRuntimeNativeMessage(input.fd()), std::nullopt);
}

TEST(NativeMessagingFrame, ExactReadOfNothingReadsNothing) {
    Input input("abc");
    // An empty result and no result differ: asking for zero bytes succeeds with nothing, while
    // asking for one byte at the end gives nullopt.
    EXPECT_EQ(readRequesterRuntimeExactBytes(input.fd(), 0), Bytes{});
    EXPECT_EQ(readRequesterRuntimeExactBytes(input.fd(), 3), bytesOf("abc"));
    EXPECT_EQ(readRequesterRuntimeExactBytes(input.fd(), 1), std::nullopt);
}

TEST(NativeMessagingFrame, ErrorsCarryTheirTexts) {
    Input input(header(0));
    EXPECT_EQ(testing::thrownCorvaneError([&] { readRequesterRuntimeNativeMessage(input.fd()); }).description(),
              "native messaging frame length is invalid");
}

TEST(NativeMessagingFrame, WriterSortsKeysEscapesSlashesAndRoundTrips) {
    Input output("");
    const Json message{{"z", "a/b"}, {"a", 1}};
    writeRequesterRuntimeNativeMessage(message, output.fd());
    EXPECT_EQ(output.all(), frame(R"({"a":1,"z":"a\/b"})"));
    // Both the write and the call to all() leave the offset at the end, so the frame can be read
    // back only after this.
    lseek(output.fd(), 0, SEEK_SET);
    EXPECT_EQ(readRequesterRuntimeNativeMessage(output.fd()), message);
}

TEST(NativeMessagingFrame, WriterTakesExactlyTheLimitAndRefusesMore) {
    // {"k":"…"} is 8 bytes around the value.
    Input output("");
    writeRequesterRuntimeNativeMessage(Json{{"k", std::string(1048576 - 8, 'x')}}, output.fd());
    EXPECT_EQ(output.all().size(), 4u + 1048576u);
    Input refused("");
    // One more character than above makes the body 1048577 bytes.
    const CorvaneError error = testing::thrownCorvaneError(
        [&] { writeRequesterRuntimeNativeMessage(Json{{"k", std::string(1048576 - 7, 'x')}}, refused.fd()); });
    EXPECT_TRUE(error.is(kRequesterRuntimeErrorDomain, 4));
    EXPECT_EQ(error.description(), "native messaging response was too large");
    // The size is checked before the header goes out, so a refused message leaves no partial frame
    // in the stream.
    EXPECT_EQ(refused.all(), "");
}

}  // namespace
}  // namespace corvane
