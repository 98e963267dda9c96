#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "actuator/runtime/stable_file_read.hpp"
#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr const char* kRequesterAuthorityController = "controller";
inline constexpr const char* kRequesterAuthorityNormalChrome = "normal_chrome";
inline constexpr const char* kRequesterChromeForTestingIdentifier = "com.google.Chrome.forTesting";

// The id Chromium gives an extension loaded unpacked from this directory: the first 16 bytes of
// the SHA-256 of the canonical path, each half-byte written as a letter "a" to "p".
std::string requesterChromiumExtensionID(const std::string& canonicalAbsolutePath);

// The value of a Chrome switch (named without dashes) in the browser's argument vector. Chromium
// takes a switch with one dash as well as with two, so both spellings count, and together: a
// switch given more than once ("browser_argument_repeated") or given bare without "="
// ("browser_argument_valueless") is refused whatever its spelling.
std::optional<std::string> requesterChromeArgumentValue(const std::vector<std::string>& arguments,
                                                        const std::string& name);

// True when the arguments open a DevTools channel: remote-debugging-pipe (bare or with its format
// value), or remote-debugging-port= / remote-debugging-address= with any value, with one dash or two.
bool requesterBrowserArgumentsContainControllerEvidence(const std::vector<std::string>& arguments);

struct RequesterBrowserExtensionObservation {
    Json artifact;
    std::string authorityKind;  // "controller" or "normal_chrome"
    std::optional<std::string> userDataDirectory;  // controller only
    std::optional<std::string> profileDirectory;   // controller only
};

// Judges the facts of a browser that started a browser worker: the worker's origin must be that of
// the expected extension root, the switches must not load or name any other extension, a controller
// must be pinned to its profile, and the staged tree must match the signed manifest with nothing in
// it newer than the browser's start. Throws the admission error.
RequesterBrowserExtensionObservation requesterValidateBrowserExtensionObservation(
    const std::string& observedOrigin, const std::string& browserIdentifier,
    const std::vector<std::string>& browserArguments, const std::string& browserExecutableRealPath,
    const std::string& browserExecutableSHA256, const std::string& extensionRoot, const std::string& expectedRoot,
    const std::string& pathAnchor, const Bytes& signedManifestData, const std::string& signedManifestSHA256,
    std::uint32_t expectedOwner, std::int64_t browserStartEpochNanoseconds,
    const RequesterExtensionVerificationHooks& hooks = {});

}  // namespace corvane
