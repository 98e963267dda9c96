#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

// What the controller's bridge writes for the failures an agent sees most, and the ping line.
inline const std::string kControllerInvalidJson =
    R"({"authorized":false,"error":"requester controller stdio JSON is invalid"})";
inline const std::string kControllerConnectionFailed =
    R"({"authorized":false,"error":"requester actuator connection failed"})";
inline const std::string kControllerTimedOut = R"({"authorized":false,"error":"requester actuator response timed out"})";
// The same time-out for an agent's intent, which the actuator may still carry to the core.
inline const std::string kControllerIntentTimedOut =
    R"({"authorized":false,"error":"the core may have taken this request: the requester actuator response timed out",)"
    R"("reason_code":"core_may_have_taken_request","retryable":false})";
inline const std::string kControllerPingLine = R"({"version":1,"interface":"ping"})";

// The bridge's output split into lines; a last line without its newline is marked so.
inline std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> split;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        split.push_back(text.substr(start, end - start));
    }
    if (start != text.size()) split.push_back(text.substr(start) + "<no newline>");
    return split;
}

}  // namespace corvane::testing
