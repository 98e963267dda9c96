// The channel's delivery, outcome, writeback and exact-use relay operations are not offered yet:
// each answers its refusal, so a worker that calls one is told plainly instead of being left
// waiting. Each operation moves to a file of its own as it is built.

#include "actuator/browser_channel/browser_actuator.hpp"
#include "common/failure_stage.hpp"

namespace corvane {
namespace {

constexpr CorvaneFailureStage kUnavailableStage = CorvaneFailureStage::browserActionNotDelivered;

// The refusal of a channel operation: the failure stage as its reason code, logged with the check.
Json channelOperationRefusal(std::string_view check) {
    corvaneDiagnostic(kUnavailableStage, check);
    return Json{{"authorized", false},
                {"error", "browser action channel operation is not available"},
                {"reason_code", std::string(rawValue(kUnavailableStage))}};
}

// The exact-use relays answer as the exact-use side does: a sentence and no reason code.
Json exactUseRelayRefusal(std::string_view check) {
    corvaneDiagnostic(kUnavailableStage, check);
    return Json{{"authorized", false}, {"error", "exact-use browser operation is not available"}};
}

}  // namespace

void CorvaneBrowserActuator::parkBrowserAction(const Json&, RequesterBrowserReply reply) {
    reply(channelOperationRefusal("browser_park_unavailable"));
}

void CorvaneBrowserActuator::acknowledgeBrowserAction(const Json&, RequesterBrowserReply reply) {
    reply(channelOperationRefusal("browser_acknowledge_unavailable"));
}

void CorvaneBrowserActuator::observeBrowserAction(const Json&, RequesterBrowserReply reply) {
    reply(channelOperationRefusal("browser_observe_unavailable"));
}

void CorvaneBrowserActuator::authorizeBrowserAction(const Json&, RequesterBrowserReply reply) {
    reply(exactUseRelayRefusal("browser_authorize_unavailable"));
}

void CorvaneBrowserActuator::openPackage(const Json&, RequesterBrowserReply reply) {
    reply(exactUseRelayRefusal("browser_open_package_unavailable"));
}

void CorvaneBrowserActuator::protectWriteback(const Json&, RequesterBrowserReply reply) {
    reply(exactUseRelayRefusal("browser_protect_writeback_unavailable"));
}

}  // namespace corvane
