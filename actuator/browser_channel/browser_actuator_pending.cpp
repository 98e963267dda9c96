// The channel's writeback store is not offered yet: it answers its refusal, so a worker that calls
// it is told plainly instead of being left waiting. It moves to a file of its own when it is built.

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

}  // namespace

void CorvaneBrowserActuator::storeBrowserWriteback(const Json&, RequesterBrowserReply reply) {
    reply(channelOperationRefusal("browser_writeback_unavailable"));
}

}  // namespace corvane
