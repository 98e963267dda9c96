/*
 * Builds a new JSON object on each call, in which only the error text varies.
 */
#include "common/request_outcome_unknown.hpp"

namespace corvane {

Json requestOutcomeUnknownReply(std::string_view error) {
    return Json{{"authorized", false},
                {"error", error},
                {"reason_code", kRequestOutcomeUnknownReasonCode},
                {"retryable", false}};
}

}  // namespace corvane
