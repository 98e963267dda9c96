#include "common/request_outcome_unknown.hpp"

namespace corvane {

Json requestOutcomeUnknownReply(std::string_view error, const std::optional<std::string>& requestID) {
    Json reply{{"authorized", false},
               {"error", error},
               {"reason_code", kRequestOutcomeUnknownReasonCode},
               {"retryable", false}};
    if (requestID && !requestID->empty()) reply["request_id"] = *requestID;
    return reply;
}

}  // namespace corvane
