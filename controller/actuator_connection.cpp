#include "controller/actuator_connection.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "controller/controller_constants.hpp"
#include "controller/controller_error.hpp"
#include "controller/reply_waits.hpp"
#include "common/request_outcome_unknown.hpp"
#include "platform/text/unicode_text.hpp"
#include "platform/xpc/xpc_error.hpp"

namespace corvane::controller {

namespace {

constexpr std::string_view kPingSelector = "pingWithReply:";
constexpr std::string_view kSubmitIntentSelector = "submitMCPIntent:withReply:";

enum class ControllerInterface { ping, mcpRequest };

std::optional<ControllerInterface> controllerInterface(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "ping") return ControllerInterface::ping;
    if (text == "mcp_request") return ControllerInterface::mcpRequest;
    return std::nullopt;
}

// The version as a number truncated to an integer, a boolean reading as 0 or 1: 1, 1.0, 1.9 and
// true are version 1; a string, a missing key and every other value are not.
bool isVersionOne(const Json& request) {
    auto version = request.find("version");
    if (version == request.end()) return false;
    if (version->is_boolean()) return version->get<bool>();
    if (version->is_number_unsigned()) return version->get<std::uint64_t>() == 1;
    if (version->is_number_integer()) return version->get<std::int64_t>() == 1;
    if (version->is_number_float()) {
        double value = version->get<double>();
        return value >= 1.0 && value < 2.0;
    }
    return false;
}

// What became of a delivered call's answer: the text for a ping, and the one for an agent's intent.
struct DeliveredCallFailure {
    std::string_view text;
    std::string_view intentText;
};
constexpr DeliveredCallFailure kDeliveredCallConnectionFailed{kActuatorConnectionFailed,
                                                              kIntentActuatorConnectionFailed};
constexpr DeliveredCallFailure kDeliveredCallResponseMalformed{kActuatorResponseMalformed,
                                                               kIntentActuatorResponseMalformed};
constexpr DeliveredCallFailure kDeliveredCallResponseTimedOut{kActuatorResponseTimedOut,
                                                              kIntentActuatorResponseTimedOut};

// An agent's intent that reached the actuator may be on its way to the core, or there already,
// whatever became of the actuator's answer: the agent is told so, never that it failed.
Json answerOfADeliveredCall(const DeliveredCallFailure& failure, ControllerInterface interface) {
    if (interface == ControllerInterface::mcpRequest) return requestOutcomeUnknownReply(failure.intentText);
    return controllerError(failure.text);
}

// What the agent gets for a call that ended in a connection error. An undecodable reply (or a
// method the peer does not know) is the actuator's answer gone wrong; a connection dropped after
// it was accepted may have dropped with the call delivered; everything else means the call was not
// delivered over this connection.
Json connectionErrorReply(const CorvaneError& error, ControllerInterface interface) {
    if (error.is(xpc::kXpcConnectionErrorDomain, xpc::kXpcReplyInvalid)) {
        return answerOfADeliveredCall(kDeliveredCallResponseMalformed, interface);
    }
    if (error.is(xpc::kXpcConnectionErrorDomain, xpc::kXpcConnectionInterrupted)) {
        return answerOfADeliveredCall(kDeliveredCallConnectionFailed, interface);
    }
    return controllerError(kActuatorConnectionFailed);
}

}  // namespace

ActuatorConnection::ActuatorConnection()
    : connection_(xpc::ClientConnection::toService(std::string(actuatorMachServiceName),
                                                   xpc::ClientOptions{.reconnectAfterInterruption = true})) {}

ActuatorConnection::ActuatorConnection(std::unique_ptr<xpc::ClientConnection> connection)
    : connection_(std::move(connection)) {}

std::string trimmedRequestPath(const Json& request) {
    if (!request.is_object()) return {};
    auto intent = request.find("request");
    if (intent == request.end() || !intent->is_object()) return {};
    auto path = intent->find("path");
    if (path == intent->end() || !path->is_string()) return {};
    return text::trimWhitespaceAndNewlines(path->get_ref<const std::string&>());
}

std::int64_t replyWaitMilliseconds(const Json& request) {
    if (request.is_object() && request.value("interface", Json()) == "ping") return kPingReplyWaitMilliseconds;
    std::string path = trimmedRequestPath(request);
    bool browserLane = std::find(requesterControllerBrowserLanePaths.begin(), requesterControllerBrowserLanePaths.end(),
                                 path) != requesterControllerBrowserLanePaths.end();
    return browserLane ? kBrowserLaneReplyWaitMilliseconds : kReplyWaitMilliseconds;
}

Json ActuatorConnection::send(const Json& request) {
    // Every check comes before anything is sent: a refused request never reaches the actuator.
    if (!request.is_object() || !isVersionOne(request)) return controllerError(kInterfaceUnsupported);
    auto interfaceValue = request.find("interface");
    std::optional<ControllerInterface> interface =
        interfaceValue == request.end() ? std::nullopt : controllerInterface(*interfaceValue);
    if (!interface) return controllerError(kInterfaceUnsupported);

    std::optional<Json> argument;
    std::string_view selector = kPingSelector;
    if (*interface == ControllerInterface::mcpRequest) {
        auto intent = request.find("request");
        if (request.size() != 3 || intent == request.end() || !intent->is_object()) {
            return controllerError(kRequestMalformed);
        }
        // Relayed exactly as the agent wrote it: the actuator checks the intent.
        argument = *intent;
        selector = kSubmitIntentSelector;
    } else if (request.size() != 2) {
        return controllerError(kPingMalformed);
    }

    try {
        xpc::WaitedReply waited = connection_->sendAndWait(std::string(selector), argument,
                                                           controllerError(kActuatorDidNotRespond),
                                                           replyWaitDeadline(replyWaitMilliseconds(request)));
        if (!waited.answered && !waited.written) return controllerError(kActuatorResponseTimedOut);
        if (!waited.answered) return answerOfADeliveredCall(kDeliveredCallResponseTimedOut, *interface);
        if (waited.error) return connectionErrorReply(*waited.error, *interface);
        return waited.reply;
    } catch (const std::exception&) {
        // A call that could not even be started (no thread, no memory) is a connection failure.
        return controllerError(kActuatorConnectionFailed);
    }
}

}  // namespace corvane::controller
