#pragma once

#include "actuator/service/listener_delegate.hpp"

namespace corvane {

// The objects the service hands each kind of peer: a trusted controller gets the intent endpoint
// over its own core authority, whose browser secret actions go through the browser checkpoint; an
// admitted browser worker gets its browser actuator service, shut down with its connection. The
// delivery-job pollers are not part of this build yet, so an authorized intent starts none.
RequesterListenerFactories requesterListenerFactories();

}  // namespace corvane
