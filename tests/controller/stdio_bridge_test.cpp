/*
 * Checks the two halves of the standard input bridge: cutting a byte stream into lines of limited
 * length, and turning one line into a reply. The line tests feed a pipe from a second thread and
 * turn the results into short texts for comparison. The reply tests pass lines directly with a
 * send function that records what it is given.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "controller/controller_error.hpp"
#include "controller/stdio_bridge.hpp"

namespace corvane::controller {
namespace {

// The lines a reader with a small cap gives for `input`, written through a pipe in pieces of
// `pieceBytes`, so lines also straddle reads.
std::vector<StdioLine> readLines(const std::string& input, std::size_t cap, std::size_t pieceBytes = 3) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::thread writer([&] {
        for (std::size_t offset = 0; offset < input.size(); offset += pieceBytes) {
            // The last piece may be shorter: "abcd" in pieces of three is written as "abc" and
            // then "d".
            std::string_view piece = std::string_view(input).substr(offset, pieceBytes);
            if (write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
        }
        // The reader reports the end only once the writing side is closed, so without this the
        // loop below would wait forever.
        close(fds[1]);
    });
    StdioLineReader reader(fds[0], cap);
    std::vector<StdioLine> lines;
    for (StdioLine line = reader.next(); line.kind != StdioLine::Kind::end; line = reader.next()) {
        lines.push_back(line);
        // A failure is kept in the result, so that a comparison shows it, and then ends the loop,
        // which otherwise stops only at the end of input.
        if (line.kind == StdioLine::Kind::failed) break;
    }
    writer.join();
    close(fds[0]);
    return lines;
}

std::vector<std::string> describe(const std::vector<StdioLine>& lines) {
    std::vector<std::string> described;
    for (const StdioLine& line : lines) {
        described.push_back(line.kind == StdioLine::Kind::line ? "line:" + line.text
                            : line.kind == StdioLine::Kind::oversized ? "oversized"
                                                                       : "failed");
    }
    return described;
}

TEST(StdioLineReader, SplitsLinesAndDiscardsTheRestOfAnOversizedOne) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string input;
        Lines lines;
    };
    // The cap of 8 counts neither the line feed nor a carriage return before it, so "12345678\r\n"
    // is still a line. Nine digits are too many with or without the carriage return.
    const Case cases[] = {
        {"nothing", "", {}},
        {"lines and an empty one", "ab\n\ncd\n", {"line:ab", "line:", "line:cd"}},
        {"carriage returns before the ending", "ab\r\ncd\r\n", {"line:ab", "line:cd"}},
        {"a last line without its ending", "ab\ncd", {"line:ab", "line:cd"}},
        {"exactly the cap", "12345678\n12345678\r\n", {"line:12345678", "line:12345678"}},
        {"one byte over the cap", "123456789\nok\n", {"oversized", "line:ok"}},
        {"far over the cap", std::string(100, 'x') + "\nok\n", {"oversized", "line:ok"}},
        {"far over the cap at the end", "ok\n" + std::string(100, 'x'), {"line:ok", "oversized"}},
        {"over the cap by a carriage return only", "123456789\r\n", {"oversized"}},
    };
    for (const Case& c : cases) {
        // The same input must give the same lines whether it comes byte by byte or in a single
        // piece.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            EXPECT_EQ(describe(readLines(c.input, 8, piece)), c.lines) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(StdioReply, OnlyAJsonObjectIsSent) {
    std::vector<Json> sent;
    auto send = [&](const Json& request) {
        sent.push_back(request);
        return Json{{"authorized", true}};
    };
    // Besides broken text, this covers valid JSON that is not an object, a repeated key, text
    // after the object and a byte that is not valid UTF-8.
    for (const char* text : {"", " ", "[]", "\"ping\"", "1", "null", "{\"version\":1,", "{\"a\":1,\"a\":2}",
                             "{\"version\":1} trailing", "\xff{}"}) {
        EXPECT_EQ(stdioReply({StdioLine::Kind::line, text}, send), controllerError(kStdioJsonInvalid)) << text;
    }
    EXPECT_EQ(stdioReply({StdioLine::Kind::oversized, {}}, send), controllerError(kStdioJsonInvalid));
    // Refused lines are answered by the bridge itself and never reach the send function.
    EXPECT_TRUE(sent.empty());
    // Spaces around the object are accepted, and the sender's answer is returned as it is.
    EXPECT_EQ(stdioReply({StdioLine::Kind::line, R"( {"version":1} )"}, send), (Json{{"authorized", true}}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Json{{"version", 1}}));
}

}  // namespace
}  // namespace corvane::controller
