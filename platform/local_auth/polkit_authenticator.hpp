#pragma once

#include <string>

#include "platform/local_auth/local_authentication.hpp"

namespace corvane::local_auth {

// The polkit action that stands for the device owner's approval; its action file (under
// packaging/polkit/) asks for the user's own password.
inline constexpr const char* kDeviceOwnerPolkitAction = "app.corvane.requester.authenticate-device-owner";

// Production authenticator: runs pkcheck for the calling process with user interaction allowed,
// so the session's polkit agent asks for the user's password. Without pkcheck or a system bus the
// policy cannot be evaluated.
class PolkitDeviceOwnerAuthenticator final : public DeviceOwnerAuthenticator {
public:
    PolkitDeviceOwnerAuthenticator(std::string pkcheckPath = "/usr/bin/pkcheck",
                                   std::string systemBusSocket = "/run/dbus/system_bus_socket");

    PolicyResult canEvaluatePolicy(AuthenticationPolicy policy) override;
    PolicyResult evaluatePolicy(AuthenticationPolicy policy, const std::string& reason) override;

private:
    std::string pkcheckPath_;
    std::string systemBusSocket_;
};

}  // namespace corvane::local_auth
