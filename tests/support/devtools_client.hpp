#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace corvane::testing {

// What a test reads of a browser it started with --remote-debugging-port=0, over the DevTools HTTP
// endpoint and one WebSocket per evaluation, all on loopback.

// How long one DevTools exchange may take: a browser answers in milliseconds, a sanitizer build of
// the test in well under a second; the limit only ends a test whose browser hung.
inline constexpr std::chrono::milliseconds kDevToolsExchangeLimit{10'000};

// The port the browser wrote to <user data directory>/DevToolsActivePort (its first line); none
// while the file is not written yet or holds no port.
std::optional<int> devToolsActivePort(const std::string& userDataDirectory);

struct DevToolsTarget {
    std::string type;  // "page", "service_worker", ...
    std::string url;
    std::string webSocketDebuggerUrl;
};

// The browser's targets (GET /json/list); none when the endpoint did not answer with a list.
std::optional<std::vector<DevToolsTarget>> devToolsTargets(int port);

// Evaluates `expression` in the target through Runtime.evaluate with returnByValue: the value, or
// none when the connection, the handshake or the answer failed or the expression threw (`failure`,
// when given, says which).
std::optional<Json> devToolsEvaluate(const std::string& webSocketDebuggerUrl, const std::string& expression,
                                     std::string* failure = nullptr);

}  // namespace corvane::testing
