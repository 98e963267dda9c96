/*
 * Builds an error from a code, using the enum's number as the error's code within one shared
 * domain.
 */
#include "common/requester_runtime_error.hpp"

namespace corvane {

CorvaneError requesterRuntimeError(RequesterRuntimeErrorCode code) {
    const char* description = "";
    switch (code) {
        case RequesterRuntimeErrorCode::frameEndedEarly: description = "native messaging frame ended early"; break;
        case RequesterRuntimeErrorCode::frameLengthInvalid: description = "native messaging frame length is invalid"; break;
        case RequesterRuntimeErrorCode::frameJSONInvalid: description = "native messaging frame JSON is invalid"; break;
        case RequesterRuntimeErrorCode::frameTooLarge: description = "native messaging response was too large"; break;
        // Codes without a text keep the empty description set above, so a newly added code gets
        // one only through its own case.
        default: break;
    }
    return CorvaneError(kRequesterRuntimeErrorDomain, static_cast<std::int64_t>(code), description);
}

}  // namespace corvane
