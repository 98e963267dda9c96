#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "actuator/runtime/extension_admission.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The browser worker's executable name, compared lower-cased.
inline constexpr std::string_view kRequesterBrowserWorkerName = "corvane-requester-browser-worker";
// The admission's refusal of a peer not named as the worker: the listener tells it apart from a
// worker refused for something the admission found wrong.
inline constexpr std::string_view kPeerNotBrowserWorkerRefusal = "peer_not_browser_worker";
inline constexpr std::string_view kChromeExtensionOriginPrefix = "chrome-extension://";
// The browser is the worker's parent, or a few generations up when Chrome starts native hosts
// through a launcher or a shell; eight covers every layout seen without walking to init.
inline constexpr int kBrowserAncestorSearchDepth = 8;
// Google's signing team, required of a browser admitted by its signature.
inline constexpr std::string_view kGoogleChromeTeamIdentifier = "EQHXZ8M8AV";
// The team slot recorded for a browser admitted as a DevTools controller browser.
inline constexpr std::string_view kControllerBrowserTeamSlot = "controller-profile-pinned";
inline constexpr std::string_view kChromiumExecutableName = "chromium";
inline constexpr std::string_view kChromeForTestingExecutableName = "google chrome for testing";
inline constexpr std::string_view kChromiumIdentifier = "org.chromium.Chromium";
// A Chrome binary is a few hundred MiB; more than this is not a browser we hash.
inline constexpr std::int64_t kBrowserExecutableMaximumBytes = 536870912;
inline constexpr std::string_view kBrowserExecutableLabel = "browser-executable";
// The length of a SHA-256 digest text.
inline constexpr std::size_t kExtensionManifestDigestLength = 64;

// Where the admission reads the running build from. Tests hand in a measurement of their own; the
// service uses the start-up self-check's measurement.
struct RequesterBrowserWorkerAdmissionSources {
    std::function<RequesterMeasuredRuntime()> measureRuntime;
    static RequesterBrowserWorkerAdmissionSources system();
};

// The process's start time in nanoseconds since 1970; none when it cannot be read (it has gone).
std::optional<std::int64_t> processStartEpochNanoseconds(std::int32_t pid);

// The worker's one "chrome-extension://<id>/" argument, the id letters and digits only; none when
// there is none, more than one, or the id holds anything else.
std::optional<std::string> browserWorkerObservedOrigin(std::int32_t pid);

// The staged extension tree: <application support>/Chrome Extension/chrome-mv3.
std::string requesterStagedChromeExtensionURL();

// What the admission found: the record, or the reason code of the refusal (one of the table of
// reasons below). A check that gives a bare answer (the tests' stand-ins) converts to a verdict
// without a reason.
struct RequesterBrowserWorkerAdmissionVerdict {
    RequesterBrowserWorkerAdmissionVerdict(std::optional<RequesterBrowserExtensionAdmission> record = std::nullopt)  // NOLINT
        : admission(std::move(record)) {}
    static RequesterBrowserWorkerAdmissionVerdict refused(std::string reason);

    std::optional<RequesterBrowserExtensionAdmission> admission;
    std::string refusal;
};

// The admission below without its line: the listener, which runs it for every peer, logs a
// refusal only for a peer it admits as nothing else.
RequesterBrowserWorkerAdmissionVerdict requesterBrowserWorkerAdmissionVerdict(
    const std::string& path, std::int32_t pid,
    const RequesterBrowserWorkerAdmissionSources& sources = RequesterBrowserWorkerAdmissionSources::system());
// The admission's own line for a refusal: the reason code at stage "browser_not_admitted".
void logBrowserWorkerRefusal(const RequesterBrowserWorkerAdmissionVerdict& verdict);

// Whether the process at `path` with `pid` is this system's browser worker, started through native
// messaging by a verified Chrome-family browser for the staged extension. On success the admission
// record binding the browser process, its executable and the extension tree; otherwise none, after
// one reason code logged at stage "browser_not_admitted". Keeps no state; never throws.
std::optional<RequesterBrowserExtensionAdmission> requesterBrowserExtensionAdmission(const std::string& path,
                                                                                       std::int32_t pid);
std::optional<RequesterBrowserExtensionAdmission> requesterBrowserExtensionAdmission(
    const std::string& path, std::int32_t pid, const RequesterBrowserWorkerAdmissionSources& sources);

bool requesterBrowserActuatorPeerIsTrusted(const std::string& path, std::int32_t pid);

}  // namespace corvane
