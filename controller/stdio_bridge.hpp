#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/json/json.hpp"

namespace corvane::controller {

// One line of the bridge's input.
struct StdioLine {
    enum class Kind {
        line,      // `text` holds the line without its ending
        oversized, // longer than the cap: refused, its bytes up to the line's end discarded
        end,       // end of input, nothing left
        failed,    // the descriptor failed
    };
    Kind kind = Kind::end;
    std::string text;
};

// Reads lines from a descriptor. Never holds more than the cap and one read buffer: the part of
// an oversized line beyond the cap is read and thrown away. A line ends at "\n" (a "\r" before it
// is dropped too) or at the end of input.
//
// Thread contract: one reader per descriptor, used from one thread.
class StdioLineReader {
public:
    StdioLineReader(int fd, std::size_t maximumLineBytes);
    StdioLine next();

private:
    bool fill();

    int fd_;
    std::size_t maximumLineBytes_;
    std::string buffer_;
    std::size_t offset_ = 0;
    bool endOfInput_ = false;
    bool failed_ = false;
};

// The reply to one input line: the relayed reply of a JSON object, or the invalid-line error.
Json stdioReply(const StdioLine& line, const std::function<Json(const Json&)>& send);

// The bridge: a reply line on `output` for every line of `input`, strictly one after another,
// until the input ends. Gives the exit status: 0 at the end of input; 2 when a reply could not be
// encoded or written (the agent went away) or the input failed.
int runStdioBridge(int input, int output, const std::function<Json(const Json&)>& send);

}  // namespace corvane::controller
