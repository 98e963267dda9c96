// A stand-in browser worker for tests: connects to the service socket given as its first argument
// and makes the calls that follow, one after another on the same connection, each as a method
// selector and its JSON argument. Prints each reply (or {"connection_error": "domain#code"}) on
// a line of its own. Tests run copies of it under the browser worker's name.
#include <cstdio>
#include <string>

#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/xpc/client_connection.hpp"

int main(int argc, char** argv) {
    using namespace corvane;
    if (argc < 2 || (argc - 2) % 2 != 0) {
        std::fprintf(stderr, "usage: %s SOCKET [METHOD JSON]...\n", argv[0]);
        return 2;
    }
    auto connection = xpc::ClientConnection::atPath(argv[1]);
    for (int i = 2; i + 1 < argc; i += 2) {
        const Json argument = Json::parse(argv[i + 1]);
        const xpc::WaitedReply waited =
            connection->sendAndWait(argv[i], argument, Json{{"answered", false}}, kNoDeadline);
        Json line = waited.reply;
        if (waited.error) {
            line = Json{{"connection_error", waited.error->domain() + "#" + std::to_string(waited.error->code())}};
        }
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    }
    return 0;
}
