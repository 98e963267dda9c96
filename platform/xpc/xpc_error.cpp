/*
 * Turns a connection error code into a CorvaneError of the connection domain, with a fixed text
 * for the codes it knows.
 */
#include "platform/xpc/xpc_error.hpp"

namespace corvane::xpc {

CorvaneError xpcConnectionError(int code) {
    switch (code) {
        case kXpcConnectionInterrupted:
            return CorvaneError(kXpcConnectionErrorDomain, code, "connection interrupted");
        case kXpcConnectionInvalid:
            return CorvaneError(kXpcConnectionErrorDomain, code, "connection invalid");
        case kXpcReplyInvalid:
            return CorvaneError(kXpcConnectionErrorDomain, code, "reply invalid");
        default:
            // Another code, such as 4098, is kept as given, without a text.
            return CorvaneError(kXpcConnectionErrorDomain, code);
    }
}

}  // namespace corvane::xpc
