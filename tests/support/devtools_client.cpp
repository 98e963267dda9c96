#include "tests/support/devtools_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <fstream>

#include "common/output_writes.hpp"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The key of the opening handshake and the answer every server must give to it (the example of
// the WebSocket standard): the handshake proves the peer speaks WebSocket, nothing more is at
// stake on loopback.
constexpr const char* kHandshakeKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kHandshakeAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// A client's frames are masked, whatever the key; this one is as good as any on loopback.
constexpr std::array<unsigned char, 4> kMaskKey{0x37, 0xfa, 0x21, 0x3d};
// A target list or an evaluation answer of this test is a few kilobytes; a longer one is not one.
constexpr std::uint64_t kAnswerMaximumBytes = 16 * 1024 * 1024;
constexpr int kEvaluateCommandID = 1;

class Socket {
public:
    explicit Socket(int port) : until_(Clock::now() + kDevToolsExchangeLimit) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes) { return writeFully(fd_, bytes); }

    // Appends what arrives to `into` until it holds at least `size` bytes; false on the end of the
    // stream, an error or the exchange's time limit.
    bool fill(std::string& into, std::size_t size) {
        while (into.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now());
            pollfd readable{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[65536];
            ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return false;
            into.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    // Reads until the end of an HTTP head; the head, the bytes after it left in `buffer`.
    std::optional<std::string> head(std::string& buffer) {
        for (;;) {
            std::size_t end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = buffer.substr(0, end + 4);
                buffer.erase(0, end + 4);
                return head;
            }
            if (!fill(buffer, buffer.size() + 1)) return std::nullopt;
        }
    }

private:
    int fd_ = -1;
    Clock::time_point until_;
};

struct WebSocketAddress {
    int port = 0;
    std::string path;
};

std::optional<WebSocketAddress> parseAddress(const std::string& url) {
    const std::string prefix = "ws://127.0.0.1:";
    if (!url.starts_with(prefix)) return std::nullopt;
    std::size_t slash = url.find('/', prefix.size());
    if (slash == std::string::npos) return std::nullopt;
    try {
        return WebSocketAddress{std::stoi(url.substr(prefix.size(), slash - prefix.size())), url.substr(slash)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string maskedTextFrame(const std::string& text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));  // the last fragment of a text message
    const std::uint64_t size = text.size();
    if (size < 126) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xffff) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    for (unsigned char byte : kMaskKey) frame.push_back(static_cast<char>(byte));
    for (std::size_t i = 0; i < text.size(); ++i) {
        frame.push_back(static_cast<char>(static_cast<unsigned char>(text[i]) ^ kMaskKey[i % 4]));
    }
    return frame;
}

// The next whole text message from the server (fragments joined, control frames skipped); none on
// a close, an error or the time limit.
std::optional<std::string> nextMessage(Socket& socket, std::string& buffer) {
    std::string message;
    for (;;) {
        if (!socket.fill(buffer, 2)) return std::nullopt;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
        const bool last = (byte(0) & 0x80) != 0;
        const int opcode = byte(0) & 0x0f;
        const bool masked = (byte(1) & 0x80) != 0;
        std::uint64_t size = byte(1) & 0x7f;
        std::size_t header = 2;
        if (size == 126 || size == 127) {
            const std::size_t extra = size == 126 ? 2 : 8;
            if (!socket.fill(buffer, 2 + extra)) return std::nullopt;
            size = 0;
            for (std::size_t i = 0; i < extra; ++i) size = (size << 8) | byte(2 + i);
            header += extra;
        }
        if (masked || size > kAnswerMaximumBytes || opcode == 0x8) return std::nullopt;
        if (!socket.fill(buffer, header + size)) return std::nullopt;
        std::string payload = buffer.substr(header, size);
        buffer.erase(0, header + size);
        if (opcode >= 0x8) continue;  // ping or pong
        message += payload;
        if (last) return message;
    }
}

// The Content-Length of an HTTP head (its name in any case); none when it has none.
std::optional<std::size_t> contentLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = "\r\ncontent-length:";
    std::size_t at = lower.find(name);
    if (at == std::string::npos) return std::nullopt;
    try {
        return static_cast<std::size_t>(std::stoul(head.substr(at + name.size())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<int> devToolsActivePort(const std::string& userDataDirectory) {
    std::ifstream file(userDataDirectory + "/DevToolsActivePort");
    std::string line;
    if (!std::getline(file, line) || line.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        int port = std::stoi(line, &used);
        if (used != line.size() || port <= 0 || port > 65535) return std::nullopt;
        return port;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<DevToolsTarget>> devToolsTargets(int port) {
    Socket socket(port);
    if (!socket.connected()) return std::nullopt;
    const std::string request = "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (!socket.send(request)) return std::nullopt;
    std::string buffer;
    std::optional<std::string> head = socket.head(buffer);
    // Chromium answers in HTTP/1.1, Node's inspector in HTTP/1.0.
    if (!head || !(head->starts_with("HTTP/1.1 200") || head->starts_with("HTTP/1.0 200"))) return std::nullopt;
    // The endpoint keeps the connection open after its answer: the body is as long as it says.
    std::optional<std::size_t> length = contentLength(*head);
    if (!length || *length > kAnswerMaximumBytes || !socket.fill(buffer, *length)) return std::nullopt;
    Json list = readJSON(std::string_view(buffer).substr(0, *length)).value_or(Json());
    if (!list.is_array()) return std::nullopt;
    std::vector<DevToolsTarget> targets;
    for (const Json& entry : list) {
        if (!entry.is_object()) continue;
        const auto text = [&](const char* key) {
            auto found = entry.find(key);
            return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        targets.push_back(DevToolsTarget{text("type"), text("url"), text("webSocketDebuggerUrl")});
    }
    return targets;
}

std::optional<Json> devToolsEvaluate(const std::string& webSocketDebuggerUrl, const std::string& expression,
                                     std::string* failure) {
    const auto fail = [&](const std::string& why) -> std::optional<Json> {
        if (failure) *failure = why;
        return std::nullopt;
    };
    std::optional<WebSocketAddress> address = parseAddress(webSocketDebuggerUrl);
    if (!address) return fail("not a loopback WebSocket address: " + webSocketDebuggerUrl);
    Socket socket(address->port);
    if (!socket.connected()) return fail("no connection to the DevTools port");
    const std::string handshake = "GET " + address->path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(address->port) +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kHandshakeKey +
                                  "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!socket.send(handshake)) return fail("the handshake could not be sent");
    std::string buffer;
    std::optional<std::string> head = socket.head(buffer);
    if (!head || !head->starts_with("HTTP/1.1 101") ||
        head->find(std::string("Sec-WebSocket-Accept: ") + kHandshakeAccept) == std::string::npos) {
        return fail("the WebSocket handshake was refused: " + head.value_or("no answer"));
    }
    const Json command{{"id", kEvaluateCommandID},
                       {"method", "Runtime.evaluate"},
                       {"params", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}}};
    if (!socket.send(maskedTextFrame(command.dump()))) return fail("the command could not be sent");
    for (;;) {
        std::optional<std::string> message = nextMessage(socket, buffer);
        if (!message) return fail("no answer to the evaluation");
        Json answer = readJSON(*message).value_or(Json());
        if (!answer.is_object() || answer.value("id", 0) != kEvaluateCommandID) continue;  // an event
        const Json result = answer.value("result", Json::object());
        if (result.contains("exceptionDetails")) return fail("the expression threw: " + result["exceptionDetails"].dump());
        const Json value = result.value("result", Json::object());
        return value.contains("value") ? value["value"] : Json();
    }
}

}  // namespace corvane::testing
