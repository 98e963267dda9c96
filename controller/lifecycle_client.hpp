#pragma once

#include <memory>

#include "platform/xpc/client_connection.hpp"

namespace corvane::controller {

// The enrollment lifecycle client: reads the enrollment request from `requestFD` (closing it),
// takes the actuator's lifecycle service through prepare, enroll, activate (when prepare did not
// activate already) and finalize, and writes one result line on `output`, or one failure line on
// `errors`. Gives the exit status: 0 when enrolled, 2 otherwise. The connection is the actuator's
// service unless one is given (tests); it is never made again after a drop.
int runLifecycleClient(int requestFD, int output, int errors,
                       std::unique_ptr<xpc::ClientConnection> connection = nullptr);

}  // namespace corvane::controller
