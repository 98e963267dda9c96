/*
 * Checks a running browser against the one extension tree it is expected to load, and settles
 * whether it counts as a controller or as normal Chrome. The command line goes through a switch
 * parser that refuses ambiguous input, and the origin must match the ID derived from the expected
 * root. The tree is read last, so a mismatch in arguments or origin is refused before its files
 * are hashed. A failed condition throws, and the observation is built only after all of them hold.
 */
#include "actuator/runtime/extension_observation.hpp"

#include <array>
#include <string_view>

#include "actuator/runtime/admission_error.hpp"
#include "actuator/runtime/canonical_path.hpp"
#include "actuator/runtime/extension_artifact.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane {
namespace {

// Chromium's switch prefixes on POSIX. "--" is tried first so that "--x" is never read as "-"
// followed by the name "-x".
constexpr std::array<std::string_view, 2> kSwitchPrefixes{"--", "-"};

// The name the argument gives as a switch, without its dashes: "--a=b" and "-a=b" give "a=b".
std::optional<std::string_view> switchBody(std::string_view argument) {
    for (std::string_view prefix : kSwitchPrefixes) {
        // The strict size test drops a lone "-"; a bare "--" fails the first prefix and leaves the
        // second as the name "-", which matches no switch asked for here.
        if (argument.size() > prefix.size() && argument.starts_with(prefix)) {
            return argument.substr(prefix.size());
        }
    }
    return std::nullopt;
}

std::optional<std::string> singlePathSwitch(const std::vector<std::string>& arguments, const std::string& name,
                                            const std::string& expectedRoot, const char* mismatch) {
    std::optional<std::string> value = requesterChromeArgumentValue(arguments, name);
    if (!value) return std::nullopt;
    // Chromium reads a comma in these switches as separating several paths, and only the single
    // expected root is accepted.
    if (value->find(',') != std::string::npos) throw requesterBrowserAdmissionError(mismatch);
    if (requesterCanonicalAbsolutePath(*value) != expectedRoot) throw requesterBrowserAdmissionError(mismatch);
    return value;
}

}  // namespace

// Chromium gives an unpacked extension without a manifest key an ID made from its path: the first
// 16 bytes of the path's SHA-256, each half byte written as a letter from a to p. Byte 0x3f gives
// "dp", and 16 bytes give 32 letters.
std::string requesterChromiumExtensionID(const std::string& canonicalAbsolutePath) {
    const std::string path = requesterCanonicalAbsolutePath(canonicalAbsolutePath);
    crypto::Sha256Digest digest = crypto::sha256(std::string_view(path));
    std::string id;
    id.reserve(32);
    for (std::size_t i = 0; i < 16; ++i) {
        id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
        id.push_back(static_cast<char>('a' + (digest[i] & 0x0f)));
    }
    return id;
}

std::optional<std::string> requesterChromeArgumentValue(const std::vector<std::string>& arguments,
                                                        const std::string& name) {
    std::vector<std::string> values;
    bool valueless = false;
    for (const std::string& argument : arguments) {
        std::optional<std::string_view> body = switchBody(argument);
        // Longer names pass this test too: for "user-data-dir", "--user-data-dir-x=1" leaves
        // "-x=1", which is neither empty nor led by "=" and is ignored. "--user-data-dir=" counts
        // as given, with an empty value.
        if (!body || !body->starts_with(name)) continue;
        std::string_view rest = body->substr(name.size());
        if (rest.empty()) valueless = true;
        else if (rest.front() == '=') values.emplace_back(rest.substr(1));
    }
    // Thrown after the loop so that argument order does not matter: a valueless spelling is
    // reported ahead of a repeated one.
    if (valueless) throw requesterBrowserAdmissionError("browser_argument_valueless");
    if (values.empty()) return std::nullopt;
    if (values.size() > 1) throw requesterBrowserAdmissionError("browser_argument_repeated");
    return values.front();
}

bool requesterBrowserArgumentsContainControllerEvidence(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        std::optional<std::string_view> body = switchBody(argument);
        if (!body) continue;
        // The pipe takes an optional message format ("=cbor"); either spelling opens DevTools.
        if (*body == "remote-debugging-pipe" || body->starts_with("remote-debugging-pipe=") ||
            body->starts_with("remote-debugging-port=") || body->starts_with("remote-debugging-address=")) {
            return true;
        }
    }
    return false;
}

RequesterBrowserExtensionObservation requesterValidateBrowserExtensionObservation(
    const std::string& observedOrigin, const std::string& browserIdentifier,
    const std::vector<std::string>& browserArguments, const std::string& browserExecutableRealPath,
    const std::string& browserExecutableSHA256, const std::string& extensionRoot, const std::string& expectedRoot,
    const std::string& pathAnchor, const Bytes& signedManifestData, const std::string& signedManifestSHA256,
    std::uint32_t expectedOwner, std::int64_t browserStartEpochNanoseconds,
    const RequesterExtensionVerificationHooks& hooks) {
    if (requesterChromeArgumentValue(browserArguments, "extension-id")) {
        throw requesterBrowserAdmissionError("extension_id_argument_present");
    }

    // The ID comes from the expected root; that extensionRoot is the same path is proved later by
    // the artifact check.
    const std::string rootPath = requesterCanonicalAbsolutePath(expectedRoot);
    if (observedOrigin != "chrome-extension://" + requesterChromiumExtensionID(rootPath) + "/") {
        throw requesterBrowserAdmissionError("origin_extension_id_mismatch");
    }

    std::optional<std::string> loadExtension =
        singlePathSwitch(browserArguments, "load-extension", rootPath, "load_extension_path_mismatch");
    std::optional<std::string> disableExcept =
        singlePathSwitch(browserArguments, "disable-extensions-except", rootPath, "disable_except_path_mismatch");

    std::optional<std::string> userDataDirectory = requesterChromeArgumentValue(browserArguments, "user-data-dir");
    if (userDataDirectory) userDataDirectory = requesterCanonicalAbsolutePath(*userDataDirectory);

    std::optional<std::string> profileDirectory = requesterChromeArgumentValue(browserArguments, "profile-directory");
    // The value must be a plain name inside the user data directory; a slash or dots could point
    // elsewhere.
    if (profileDirectory && (profileDirectory->empty() || profileDirectory->find('/') != std::string::npos ||
                             *profileDirectory == "." || *profileDirectory == "..")) {
        throw requesterBrowserAdmissionError("profile_directory_invalid");
    }

    // Either sign is enough: Chrome for Testing needs no debugging switch, and one such switch
    // makes another browser a controller.
    const bool controller = browserIdentifier == kRequesterChromeForTestingIdentifier ||
                            requesterBrowserArgumentsContainControllerEvidence(browserArguments);
    if (controller && (!loadExtension || !disableExcept || !userDataDirectory)) {
        throw requesterBrowserAdmissionError("controller_scope_incomplete");
    }

    requesterCanonicalAbsolutePath(browserExecutableRealPath);
    if (browserExecutableSHA256.size() != 64) throw requesterBrowserAdmissionError("browser_executable_scope_invalid");

    // The browser's start time is the cutoff: a tree path changed after the process started may
    // not be what the browser loaded, so it is refused. A start time of zero or less fails as
    // extension_root_mismatch.
    Json artifact = requesterVerifyStagedExtensionArtifact(extensionRoot, expectedRoot, pathAnchor, signedManifestData,
                                                           signedManifestSHA256, expectedOwner,
                                                           browserStartEpochNanoseconds, hooks);
    RequesterBrowserExtensionObservation observation;
    observation.artifact = std::move(artifact);
    observation.authorityKind = controller ? kRequesterAuthorityController : kRequesterAuthorityNormalChrome;
    // Normal Chrome has had both directory switches checked too, but they are left out of its
    // observation.
    if (controller) {
        observation.userDataDirectory = std::move(userDataDirectory);
        observation.profileDirectory = std::move(profileDirectory);
    }
    return observation;
}

}  // namespace corvane
