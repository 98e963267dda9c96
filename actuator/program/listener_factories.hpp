#pragma once

#include "actuator/service/listener_delegate.hpp"

namespace corvane {

// The objects the service hands each kind of peer: a trusted controller gets the intent endpoint
// over its own core authority, with the connection's delivery-job pollers, which every authorized
// answer to an intent asks to start; an admitted browser worker gets its browser actuator service.
RequesterListenerFactories requesterListenerFactories();

}  // namespace corvane
