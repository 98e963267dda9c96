#pragma once

#include <string>

#include "common/corvane_error.hpp"

namespace corvane::xpc {

// Connection errors keep the platform's domain and codes, which the clients map to their reasons.
inline constexpr const char* kXpcConnectionErrorDomain = "NSCocoaErrorDomain";
// The connection was accepted and then dropped (the server went away or broke the protocol).
inline constexpr int kXpcConnectionInterrupted = 4097;
// The connection never got accepted (nothing listens, the peer was refused) or was invalidated.
inline constexpr int kXpcConnectionInvalid = 4099;
// The server did not know the method, or the reply could not be decoded.
inline constexpr int kXpcReplyInvalid = 4101;

CorvaneError xpcConnectionError(int code);

// Failures of the stand-in's own set-up ("CorvaneXPC").
inline constexpr const char* kXpcErrorDomain = "CorvaneXPC";
inline constexpr int kXpcSocketDirectoryUnsafe = 1;  // not a directory of ours, or open to others
inline constexpr int kXpcSocketPathTooLong = 2;      // longer than a socket address holds
inline constexpr int kXpcListenFailed = 3;           // socket, bind or listen failed
inline constexpr int kXpcServiceAlreadyServed = 4;   // another server answers on the path
inline constexpr int kXpcMessageTooLarge = 5;        // an outgoing message above the frame cap

}  // namespace corvane::xpc
