#pragma once

#include <cstdint>

#include "platform/corvane_error.hpp"

namespace corvane {

// The error domain of the core channel and of the native-messaging frame routines. A core reply
// outside 2xx is an error of this domain too, with the HTTP status itself as its code.
inline constexpr const char* kRequesterRuntimeErrorDomain = "CorvaneRequesterRuntime";

enum class RequesterRuntimeErrorCode : std::int64_t {
    frameEndedEarly = 1,         // the input ended inside a frame
    frameLengthInvalid = 2,      // a frame announced 0 bytes or more than the frame limit
    frameJSONInvalid = 3,        // no body after the header, or a body that is not a JSON object
    frameTooLarge = 4,           // a frame to write is longer than the frame limit
    requestURLInvalid = 60,      // the request URL cannot be formed from base URL and path, or a
                                 // header value holds a control character
    requestQueryInvalid = 61,    // the request URL cannot be formed with its query
    transportFailed = 62,        // no active lifecycle; time-out, transport failure, unusable 2xx reply
    coreRequestMalformed = 63,   // a core request record of the wrong shape
    routeNotAllowed = 64,        // not on the allow-list, or a peer not reached over authenticated XPC
    configurationInvalid = 65,   // the configuration is no object or does not bind to the lifecycle
    sessionChallengeInvalid = 66,  // a challenge reply that is incomplete or not ours; custody unavailable
    sessionExchangeInvalid = 67,   // an exchange reply without token or expiry
    channelNotAdmitted = 68,     // an agent request without an approved profile
    machineProofUnavailable = 69,  // the request proof could not be made
    answerLost = 70,             // the request went out and no usable answer came back (the
                                 // connection died, the time ran out, a 2xx whose body is no JSON
                                 // object): the core may have taken it
    sessionAnswerLost = 71,      // the machine session's challenge or exchange went out and its
                                 // answer was lost: the request itself never left
    readAnswerLost = 72,         // a relayed read (GET), which changes nothing at the core, went out
                                 // and its answer was lost: asking again is safe
};

// The error of a code, with the description some codes carry (the frame errors); the core channel's
// own codes carry none.
CorvaneError requesterRuntimeError(RequesterRuntimeErrorCode code);

inline bool isRequesterRuntimeError(const CorvaneError& error, std::int64_t code) {
    return error.is(kRequesterRuntimeErrorDomain, code);
}

}  // namespace corvane
