#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "actuator/foundation/process_constants.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// Largest file a build may hold: the Node runtime, and every other component.
inline constexpr std::int64_t kRequesterRuntimeNodeMaximumBytes = 268435456;
inline constexpr std::int64_t kRequesterRuntimeComponentMaximumBytes = 67108864;
// The unpacked browser extension beside the six files of a build.
inline constexpr std::string_view kRequesterRuntimeExtensionTree = "chrome-mv3";

// One of the six files of a build directory.
struct RequesterRuntimeComponent {
    std::string_view name;
    std::string_view role;
    // The release signing identifier; none for the two files that are not code-signed.
    std::optional<std::string_view> releaseIdentifier;
    // Development builds sign with ".dev" appended, except the Node runtime.
    bool developmentSuffix;
    std::int64_t maximumBytes;

    bool isSigned() const { return releaseIdentifier.has_value(); }
    // The identifier on a channel ("" for an unsigned component).
    std::string identifier(const std::string& channel) const;
};

// The controller's file name in a build.
inline constexpr std::string_view kRequesterRuntimeControllerName = "corvane-requester-controller";

inline constexpr std::array<RequesterRuntimeComponent, 6> requesterRuntimeComponents{{
    {"corvane-requester-actuator", "runtime_authority", "app.corvane.requester.actuator", true,
     kRequesterRuntimeComponentMaximumBytes},
    {kRequesterRuntimeControllerName, "nonsecret_controller", "app.corvane.requester.controller", true,
     kRequesterRuntimeComponentMaximumBytes},
    {"corvane-requester-browser-worker", "browser_worker", "app.corvane.requester.browser-worker", true,
     kRequesterRuntimeComponentMaximumBytes},
    {"corvane-node", "node_runtime", "app.corvane.requester.node", false, kRequesterRuntimeNodeMaximumBytes},
    {"corvane-browser-actuator.mjs", "codex_browser_executor", std::nullopt, false, kRequesterRuntimeComponentMaximumBytes},
    {requesterChromeExtensionManifest, "chrome_extension", std::nullopt, false, kRequesterRuntimeComponentMaximumBytes},
}};

const RequesterRuntimeComponent* requesterRuntimeComponent(std::string_view name);

// The certificate class a channel's components and carrier are signed with.
std::string requesterRuntimeCertificateClass(const std::string& channel);

// SHA-256 digest texts over the component entries in receipt order: the runtime digest of
// {"components": [...], "interface_version": 1} and the manifest digest of the array itself, both
// in canonical JSON.
std::string requesterRuntimeDigest(const Json& components);
std::string requesterRuntimeManifestDigest(const Json& components);

}  // namespace corvane
