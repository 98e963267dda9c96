#include "controller/stdio_bridge.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/corvane_error.hpp"
#include "common/output_writes.hpp"
#include "controller/controller_constants.hpp"
#include "controller/controller_error.hpp"
#include "platform/text/terminal_text.hpp"

namespace corvane::controller {

namespace {

// One read's worth: large enough that an 8 MiB line takes a few hundred reads.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

std::string withoutLineEnding(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

StdioLineReader::StdioLineReader(int fd, std::size_t maximumLineBytes) : fd_(fd), maximumLineBytes_(maximumLineBytes) {}

bool StdioLineReader::fill() {
    char chunk[kReadChunkBytes];
    while (true) {
        ssize_t count = read(fd_, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            failed_ = true;
            return false;
        }
        if (count == 0) {
            endOfInput_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(count));
        return true;
    }
}

StdioLine StdioLineReader::next() {
    // What earlier lines left in the buffer is the start of this one.
    buffer_.erase(0, offset_);
    offset_ = 0;
    bool oversized = false;
    std::size_t scanned = 0;
    while (true) {
        std::size_t newline = buffer_.find('\n', scanned);
        if (newline != std::string::npos) {
            std::string text = withoutLineEnding(buffer_.substr(0, newline));
            offset_ = newline + 1;
            if (oversized || text.size() > maximumLineBytes_) return {StdioLine::Kind::oversized, {}};
            return {StdioLine::Kind::line, std::move(text)};
        }
        // One byte more than the cap may still be a "\r" before the line's ending.
        if (buffer_.size() > maximumLineBytes_ + 1) {
            // Beyond the cap: drop what is held and read on only to find where this line ends.
            oversized = true;
            buffer_.clear();
        }
        scanned = buffer_.size();
        if (endOfInput_ || failed_ || !fill()) break;
    }
    if (failed_) return {StdioLine::Kind::failed, {}};
    std::string text = withoutLineEnding(std::move(buffer_));
    buffer_.clear();
    if (oversized || text.size() > maximumLineBytes_) return {StdioLine::Kind::oversized, {}};
    if (text.empty() && scanned == 0) return {StdioLine::Kind::end, {}};
    // A last line without its ending still counts.
    return {StdioLine::Kind::line, std::move(text)};
}

Json stdioReply(const StdioLine& line, const std::function<Json(const Json&)>& send) {
    if (line.kind != StdioLine::Kind::line) return controllerError(kStdioJsonInvalid);
    std::optional<Json> request = readJSON(line.text);
    if (!request || !request->is_object()) return controllerError(kStdioJsonInvalid);
    return send(*request);
}

int runStdioBridge(int input, int output, const std::function<Json(const Json&)>& send) {
    StdioLineReader reader(input, maxStdioLineBytes);
    while (true) {
        StdioLine line = reader.next();
        if (line.kind == StdioLine::Kind::end) return 0;
        if (line.kind == StdioLine::Kind::failed) return 2;
        Json reply = stdioReply(line, send);
        std::string text;
        try {
            // Sorted keys, compact, "/" escaped as the platform writer does by default.
            text = writeJSON(reply, {.escapeSlashes = true});
        } catch (const CorvaneError& error) {
            writeFully(STDERR_FILENO, "requester controller startup failed: " + text::terminalSafeText(error.description()) + "\n");
            return 2;
        }
        // The reply and its newline go out together, so the agent never sees one without the other
        // unless the pipe itself failed, which ends the bridge.
        text.push_back('\n');
        if (!writeFully(output, text)) return 2;
    }
}

}  // namespace corvane::controller
