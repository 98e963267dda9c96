#pragma once

#include <string>

#include "platform/corvane_error.hpp"

namespace corvane::xpc {

// Connection errors keep the platform's domain and codes, which the clients map to their reasons.
inline constexpr const char* kXpcConnectionErrorDomain = "NSCocoaErrorDomain";
enum XpcConnectionErrorCode : int {
    // The connection was accepted and then dropped (the server went away or broke the protocol).
    kXpcConnectionInterrupted = 4097,
    // The connection never got accepted (nothing listens, the peer was refused) or was invalidated.
    kXpcConnectionInvalid = 4099,
    // The server did not know the method, or the reply could not be decoded.
    kXpcReplyInvalid = 4101,
};

CorvaneError xpcConnectionError(int code);

// Failures of the stand-in's own set-up ("CorvaneXPC").
inline constexpr const char* kXpcErrorDomain = "CorvaneXPC";
enum XpcErrorCode : int {
    kXpcSocketDirectoryUnsafe = 1,  // not a directory of ours, or open to others
    kXpcSocketPathTooLong = 2,      // longer than a socket address holds
    kXpcListenFailed = 3,           // socket, bind or listen failed
    kXpcServiceAlreadyServed = 4,   // another server answers on the path
    kXpcMessageTooLarge = 5,        // an outgoing message above the frame cap
};

}  // namespace corvane::xpc
