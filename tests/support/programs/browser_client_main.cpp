// A stand-in browser worker for tests: connects to the service socket given as its first argument
// and makes calls on that one connection. Tests run copies of it under the browser worker's name.
//
// With calls on the command line (each a method selector and its JSON argument) it makes them one
// after another and prints each reply (or {"connection_error": "domain#code"}) on a line of its
// own. With the socket alone it is scripted over native-messaging frames: each frame read from
// standard input, {"selector", "argument"}, is one call, whose reply goes back as one frame on
// standard output; the end of its input ends it, and with it the connection.
#include <cstdio>
#include <optional>
#include <string>

#include "common/native_messaging_frame.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/xpc/client_connection.hpp"

namespace {

corvane::Json call(corvane::xpc::ClientConnection& connection, const std::string& selector,
                   const corvane::Json& argument) {
    const corvane::xpc::WaitedReply waited =
        connection.sendAndWait(selector, argument, corvane::Json{{"answered", false}}, corvane::kNoDeadline);
    if (!waited.error) return waited.reply;
    return corvane::Json{{"connection_error", waited.error->domain() + "#" + std::to_string(waited.error->code())}};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc < 2 || (argc - 2) % 2 != 0) {
        std::fprintf(stderr, "usage: %s SOCKET [METHOD JSON]...\n", argv[0]);
        return 2;
    }
    auto connection = xpc::ClientConnection::atPath(argv[1]);
    if (argc == 2) {
        while (std::optional<Json> request = readRequesterRuntimeNativeMessage(0)) {
            writeRequesterRuntimeNativeMessage(
                call(*connection, (*request)["selector"].get<std::string>(), (*request)["argument"]), 1);
        }
        return 0;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        std::printf("%s\n", call(*connection, argv[i], Json::parse(argv[i + 1])).dump().c_str());
        std::fflush(stdout);
    }
    return 0;
}
