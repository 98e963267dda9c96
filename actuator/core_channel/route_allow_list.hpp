#pragma once

// The fixed lists of what each local channel may ask of the core. A request off its list never
// reaches the configuration, a machine session or a signature. Pure functions: no state, no log.

#include <string_view>

namespace corvane {

// The capability names the channels use.
inline constexpr std::string_view kCapabilityBrowser = "browser";
inline constexpr std::string_view kCapabilityPairing = "pairing";
inline constexpr std::string_view kCapabilityCodexBrowserActuator = "codex_browser_actuator";
inline constexpr std::string_view kCapabilityNativeActionActuator = "native_action_actuator";
inline constexpr std::string_view kCapabilityMCP = "mcp";

// The one route of the "pairing" capability: a requester app asks the core to connect it.
inline constexpr std::string_view kRequesterAppConnectPath = "/v1/machine-seed/requester-apps/connect";

// The delivery-job routes of the two pollers: the next job of each kind, and the completion paths
// under the prefix.
inline constexpr std::string_view kCodexNextJobPath = "/v1/machine-seed/delivery-jobs/codex-browser/next";
inline constexpr std::string_view kNativeNextJobPath = "/v1/machine-seed/delivery-jobs/native-action/next";
inline constexpr std::string_view kDeliveryJobsPrefix = "/v1/machine-seed/delivery-jobs/";

// Whether the capability may send the method (compared exactly: callers upper-case it) to the path.
bool requesterRuntimeCapabilityAllows(std::string_view capability, std::string_view method, std::string_view path);

// "/v1/machine-seed/delivery-jobs/<job id>/ack", or ".../writeback" when writeback is allowed;
// nothing may follow and the job id is letters, numbers, "_" and "-".
bool exactDeliveryJobCompletionPath(std::string_view path, bool allowWriteback);

// A delivery job's id as it may stand in a completion path: not empty, letters and numbers (beyond
// ASCII too), "_" and "-" only. A "." could make the path name another resource.
bool validJobIdentifier(std::string_view segment);

// The routes an agent may reach through the relay: the fixed table, then the patterned one.
bool requesterMCPRouteAllows(std::string_view method, std::string_view path);

// One identifier segment of a patterned route: letters, numbers, "_", "-" and ".", not empty, and
// not made of dots alone (a server would read "." or ".." as a step in the path, not as a name).
bool validIdentifier(std::string_view segment);

}  // namespace corvane
