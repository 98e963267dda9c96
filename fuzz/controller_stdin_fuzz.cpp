// The controller's standard input: the agent's request lines, read by the line reader and checked
// by the bridge before anything is relayed. The first byte sets the line cap (1 to 256 bytes, so
// that oversized lines are common), the second the sizes of the pieces the stream arrives in (each
// write on a packet socket is one read, so the reader meets every short read the byte asks for);
// the rest is the stream (as much as the socket holds in those pieces). The lines read are exactly those of a simple model (split at "\n", one
// "\r" before it dropped, longer than the cap refused, a last line without its ending kept), the
// input ends once, and a line is relayed exactly when it is a JSON object, unchanged; any other line
// is answered with the invalid-line error.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/controller_error.hpp"
#include "controller/stdio_bridge.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/json/json.hpp"

using namespace corvane;
using corvane::controller::StdioLine;

namespace {

// The pieces are 1 to 64 bytes, varied from one to the next: short enough that lines and "\r\n"
// pairs are split across reads.
constexpr std::size_t kPieceSizes = 64;

struct ModelLine {
    bool oversized;
    std::string text;
};

std::vector<ModelLine> modelLines(std::string_view stream, std::size_t cap) {
    std::vector<ModelLine> lines;
    auto add = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > cap) lines.push_back({true, {}});
        else lines.push_back({false, std::string(line)});
    };
    for (std::size_t newline = stream.find('\n'); newline != std::string_view::npos; newline = stream.find('\n')) {
        add(stream.substr(0, newline));
        stream.remove_prefix(newline + 1);
    }
    if (!stream.empty()) add(stream);
    return lines;
}

// Writes the whole stream before anything is read, so no thread is needed; false when the socket
// cannot hold that many pieces (the input is then skipped).
bool writeInPieces(int fd, std::string_view stream, std::uint8_t pieces) {
    std::uint32_t state = pieces;
    while (!stream.empty()) {
        state = state * 1103515245u + 12345u;
        std::size_t piece = std::min<std::size_t>(stream.size(), (state >> 16) % kPieceSizes + 1);
        if (write(fd, stream.data(), piece) != static_cast<ssize_t>(piece)) return false;
        stream.remove_prefix(piece);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cap = std::size_t{data[0]} + 1;
    const std::string_view stream = fuzzing::textOf(data + 2, size - 2);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        fuzzing::finding("no socket pair");
    }
    const bool written = writeInPieces(pair[0], stream, data[1]);
    close(pair[0]);
    // The reader reads as the bridge does, blocking.
    const int flags = fcntl(pair[1], F_GETFL);
    if (!written || flags < 0 || fcntl(pair[1], F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(pair[1]);
        return 0;
    }

    const std::vector<ModelLine> expected = modelLines(stream, cap);
    controller::StdioLineReader reader(pair[1], cap);
    std::size_t index = 0;
    for (;;) {
        StdioLine line = reader.next();
        if (line.kind == StdioLine::Kind::failed) fuzzing::finding("a readable stream failed");
        if (line.kind == StdioLine::Kind::end) break;
        if (index == expected.size()) fuzzing::finding("a line more than the stream holds");
        const ModelLine& model = expected[index++];
        if (model.oversized != (line.kind == StdioLine::Kind::oversized)) fuzzing::finding("the cap was misjudged");
        if (!model.oversized && line.text != model.text) fuzzing::finding("a line was read wrong");

        std::optional<Json> relayed;
        Json reply = controller::stdioReply(line, [&](const Json& request) {
            relayed = request;
            return Json{{"relayed", true}};
        });
        std::optional<Json> request = line.kind == StdioLine::Kind::line ? readJSON(line.text) : std::nullopt;
        const bool object = request && request->is_object();
        if (object != relayed.has_value()) fuzzing::finding("a line was relayed exactly when it is not an object");
        if (object && (*relayed != *request || reply != Json{{"relayed", true}})) {
            fuzzing::finding("a relayed request or its reply was changed");
        }
        if (!object && reply != controller::controllerError(controller::kStdioJsonInvalid)) {
            fuzzing::finding("a line that is not an object was not answered as invalid");
        }
    }
    if (index != expected.size()) fuzzing::finding("the reader ended before the stream's last line");
    if (reader.next().kind != StdioLine::Kind::end) fuzzing::finding("the input ended more than once");
    close(pair[1]);
    return 0;
}
