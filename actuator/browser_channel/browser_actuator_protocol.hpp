#pragma once

// The browser actuator protocol as the local service layer exports it: the ten methods of one
// browser channel, by selector, each calling the same operation of the channel's service object.

#include <array>
#include <memory>
#include <string_view>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "platform/xpc/exported_interface.hpp"

namespace corvane {

// One method of the protocol: its selector and the operation it runs.
struct CorvaneBrowserActuatorMethod {
    std::string_view selector;
    void (CorvaneBrowserActuator::*operation)(const Json&, RequesterBrowserReply);
};

// The ten methods, in their declared order.
inline constexpr std::array<CorvaneBrowserActuatorMethod, 10> kCorvaneBrowserActuatorProtocol{{
    {"browserHello:withReply:", &CorvaneBrowserActuator::browserHello},
    {"upsertBrowserContext:withReply:", &CorvaneBrowserActuator::upsertBrowserContext},
    {"clearBrowserContext:withReply:", &CorvaneBrowserActuator::clearBrowserContext},
    {"parkBrowserAction:withReply:", &CorvaneBrowserActuator::parkBrowserAction},
    {"acknowledgeBrowserAction:withReply:", &CorvaneBrowserActuator::acknowledgeBrowserAction},
    {"observeBrowserAction:withReply:", &CorvaneBrowserActuator::observeBrowserAction},
    {"storeBrowserWriteback:withReply:", &CorvaneBrowserActuator::storeBrowserWriteback},
    {"authorizeBrowserAction:withReply:", &CorvaneBrowserActuator::authorizeBrowserAction},
    {"openPackage:withReply:", &CorvaneBrowserActuator::openPackage},
    {"protectWriteback:withReply:", &CorvaneBrowserActuator::protectWriteback},
}};

// The interface a browser worker's connection exports. The handlers hold the service object, so it
// lives while the connection can still call it. A method that throws (none should) is answered
// with an internal-error refusal: nothing is thrown into the service layer.
xpc::ExportedInterface corvaneBrowserActuatorInterface(const std::shared_ptr<CorvaneBrowserActuator>& actuator);

}  // namespace corvane
