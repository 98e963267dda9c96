#include "actuator/runtime/browser_worker_admission.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "actuator/runtime/canonical_path.hpp"
#include "actuator/runtime/extension_observation.hpp"
#include "actuator/runtime/path_snapshot.hpp"
#include "actuator/runtime/runtime_component_changed.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "actuator/runtime/stable_file_read.hpp"
#include "common/failure_stage.hpp"
#include "platform/paths/paths.hpp"
#include "platform/process/process_info.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {
namespace {

constexpr std::int64_t kNoTimeCutoff = std::numeric_limits<std::int64_t>::max();
// Only the others-write bit disqualifies a browser executable: distributions ship some browsers
// group-writable for an admin group.
constexpr std::uint16_t kBrowserExecutableRejectedBits = 0002;

struct BrowserCandidate {
    std::int32_t pid = 0;
    std::string identifier;
    std::string teamSlot;
    bool signatureAdmitted = false;
};

RequesterBrowserWorkerAdmissionVerdict refuse(std::string_view reason) {
    return RequesterBrowserWorkerAdmissionVerdict::refused(std::string(reason));
}

std::string realPathOrEmpty(const std::string& path) {
    if (path.empty()) return "";
    return requesterPOSIXRealPath(path).value_or("");
}

bool googleSigned(const std::optional<Json>& identity) {
    if (!identity || !identity->is_object()) return false;
    const Json& verified = memberOrNull(*identity, "verified");
    return setContains(requesterChromeIdentifiers, textField(*identity, "identifier")) &&
           textField(*identity, "team_identifier") == kGoogleChromeTeamIdentifier && verified.is_boolean() &&
           verified.get<bool>() && !textField(*identity, "cdhash").empty();
}

std::optional<BrowserCandidate> findBrowserAncestor(std::int32_t workerPID) {
    std::optional<std::int32_t> current = processSnapshot(workerPID).parentPid;
    for (int step = 0; step < kBrowserAncestorSearchDepth; ++step) {
        if (!current || *current < 2) return std::nullopt;
        ProcessSnapshot snapshot = processSnapshot(*current);
        std::optional<Json> identity = runningSigningIdentity(*current);
        if (googleSigned(identity)) {
            return BrowserCandidate{*current, textField(*identity, "identifier"), std::string(kGoogleChromeTeamIdentifier),
                                    true};
        }
        std::string name = executableBasename(realPathOrEmpty(snapshot.path));
        if (requesterBrowserArgumentsContainControllerEvidence(snapshot.arguments) &&
            (name == kChromiumExecutableName || name == kChromeForTestingExecutableName)) {
            return BrowserCandidate{*current,
                                    std::string(name == kChromiumExecutableName ? kChromiumIdentifier
                                                                                : kRequesterChromeForTestingIdentifier),
                                    std::string(kControllerBrowserTeamSlot), false};
        }
        current = snapshot.parentPid;
    }
    return std::nullopt;
}

// A controller browser is recognised by its file name and its command line alone, which anyone
// can give a copy of any program. A release build trusts only a browser installed by root: its
// executable and every directory above it owned by root and writable by nobody else. A test build
// also admits the stand-ins the tests place in the user's own directories.
bool controllerBrowserInstallationTrusted(const std::string& executable) {
#ifdef CORVANE_TESTING
    (void)executable;
    return true;
#else
    return requesterPathInstalledByRoot(executable);
#endif
}

bool runningAndStaticSignaturesAgree(const BrowserCandidate& candidate, const std::string& executable) {
    std::optional<Json> running = runningSigningIdentity(candidate.pid);
    std::optional<Json> file = signingIdentity(executable);
    if (!running || !file) return false;
    std::string cdhash = textField(*running, "cdhash");
    return textField(*running, "identifier") == candidate.identifier &&
           textField(*file, "identifier") == candidate.identifier &&
           textField(*running, "team_identifier") == kGoogleChromeTeamIdentifier &&
           textField(*file, "team_identifier") == kGoogleChromeTeamIdentifier && !cdhash.empty() &&
           cdhash == textField(*file, "cdhash");
}

// The measurement, or none with the reason it failed in `refusal`.
std::optional<RequesterMeasuredRuntime> measureOrNone(const RequesterBrowserWorkerAdmissionSources& sources,
                                                      std::string& refusal) {
    try {
        return sources.measureRuntime();
    } catch (const RequesterRuntimeComponentChanged&) {
        refusal = requesterRuntimeMeasurementRefusal(std::current_exception());
    } catch (...) {
        refusal = "runtime_receipt_unavailable";
    }
    return std::nullopt;
}

bool manifestPresent(const RequesterMeasuredRuntime& measured) {
    return !measured.extensionManifestData.empty() &&
           measured.extensionManifestSHA256.size() == kExtensionManifestDigestLength;
}

// Step 10: the worker is the pinned worker of the running build, as this admission measured it.
bool workerMatchesRuntime(const std::string& workerPath, std::int32_t pid,
                          const std::optional<RequesterMeasuredRuntime>& taken) {
    if (!taken) return false;
    const RequesterMeasuredRuntime& measured = *taken;
    if (measured.browserWorkerPath != workerPath) return false;
    // One reading gives the worker's digest and its signature's verdict, from the same bytes. Its
    // owner is the user's or root's, as the build's measured (requesterRuntimeBuildOwner).
    std::optional<RequesterStableSignedFileDigest> reading;
    try {
        reading = requesterDigestStableSignedFile(workerPath, std::string(kRequesterBrowserWorkerName),
                                                  {static_cast<std::uint32_t>(geteuid()), 0}, kNoTimeCutoff,
                                                  kRequesterStableReadDefaultMaximumBytes);
    } catch (...) {
        return false;
    }
    if (reading->sha256 != measured.browserWorkerSHA256) return false;
    const std::string& identifier = measured.browserWorkerIdentifier;
    std::optional<Json> file = signingIdentityRecord(reading->signature.information);
    if (!file) return false;
    const Json& verified = memberOrNull(*file, "verified");
    if (!verified.is_boolean() || !verified.get<bool>() || textField(*file, "identifier") != identifier ||
        textField(*file, "team_identifier") != corvaneRequesterTeamIdentifier) {
        return false;
    }
    std::optional<Json> running = runningSigningIdentity(pid);
    if (!running || textField(*running, "identifier") != identifier ||
        textField(*running, "team_identifier") != corvaneRequesterTeamIdentifier ||
        textField(*running, "cdhash") != measured.browserWorkerCdhash) {
        return false;
    }
    return manifestPresent(measured);
}

// Which part of the worker check failed, against the same measurement and the running identity
// read afresh.
std::string workerDiagnosis(const std::string& workerPath, std::int32_t pid,
                            const std::optional<RequesterMeasuredRuntime>& taken, const std::string& measurementRefusal) {
    std::optional<Json> running = runningSigningIdentity(pid);
    if (!taken) return measurementRefusal;
    const RequesterMeasuredRuntime& measured = *taken;
    if (measured.browserWorkerPath != workerPath) return "worker_path_not_pinned";
    if (!running || running->empty()) return "worker_running_identity_unavailable";
    if (textField(*running, "cdhash") != measured.browserWorkerCdhash) return "worker_cdhash_mismatch";
    if (!manifestPresent(measured)) return "receipt_extension_manifest_missing";
    return "worker_binary_or_signature_mismatch";
}

}  // namespace

RequesterBrowserWorkerAdmissionSources RequesterBrowserWorkerAdmissionSources::system() {
    return RequesterBrowserWorkerAdmissionSources{[] { return requesterRuntimeMeasuredBrowserToolchain(); }};
}

std::optional<std::int64_t> processStartEpochNanoseconds(std::int32_t pid) {
    std::optional<process::ProcessStat> stat = process::readProcessStat(pid);
    if (!stat) return std::nullopt;
    return stat->startTimeNanoseconds;
}

std::optional<std::string> browserWorkerObservedOrigin(std::int32_t pid) {
    std::optional<std::string> found;
    int count = 0;
    for (const std::string& argument : processSnapshot(pid).arguments) {
        if (argument.size() > kChromeExtensionOriginPrefix.size() && argument.starts_with(kChromeExtensionOriginPrefix) &&
            argument.ends_with("/")) {
            ++count;
            found = argument;
        }
    }
    if (count != 1) return std::nullopt;
    std::string_view id(*found);
    id.remove_prefix(kChromeExtensionOriginPrefix.size());
    id.remove_suffix(1);
    if (!text::consistsOfLettersNumbersOr(id, "")) return std::nullopt;
    return found;
}

std::string requesterStagedChromeExtensionURL() {
    return paths::joinPath(paths::joinPath(paths::applicationSupportDirectory(), "Chrome Extension"), "chrome-mv3");
}

std::optional<RequesterBrowserExtensionAdmission> requesterBrowserExtensionAdmission(const std::string& path,
                                                                                       std::int32_t pid) {
    return requesterBrowserExtensionAdmission(path, pid, RequesterBrowserWorkerAdmissionSources::system());
}

namespace {

// Why a step refused the peer, or nothing when it passed.
using Refusal = std::optional<std::string_view>;

// The browser process as first read and confirmed unchanged.
struct ObservedBrowser {
    BrowserCandidate candidate;
    std::int64_t started = 0;
    std::string executable;
    ProcessSnapshot snapshot;
};

// Steps 3 to 5: the browser among the worker's ancestors, with its start time and executable, still
// the same process when read again (a pid reused while it was read shows another start time).
Refusal observeBrowser(std::int32_t workerPID, ObservedBrowser& browser) {
    std::optional<BrowserCandidate> candidate = findBrowserAncestor(workerPID);
    if (!candidate) return "browser_ancestor_not_found";
    std::optional<std::int64_t> started = processStartEpochNanoseconds(candidate->pid);
    std::string executable = realPathOrEmpty(processPath(candidate->pid));
    if (!started || executable.empty()) return "browser_ancestor_not_found";
    ProcessSnapshot snapshot = processSnapshot(candidate->pid);
    std::optional<std::int64_t> startedAgain = processStartEpochNanoseconds(candidate->pid);
    if (!startedAgain || *startedAgain != *started || realPathOrEmpty(snapshot.path) != executable) {
        return "browser_process_unstable";
    }
    browser = ObservedBrowser{std::move(*candidate), *started, std::move(executable), std::move(snapshot)};
    return std::nullopt;
}

// Step 6: an executable that only root or this user can have written. Gives its owner.
Refusal checkBrowserExecutableOwner(const ObservedBrowser& browser, std::uint32_t& owner) {
    struct stat info {};
    const std::string& executable = browser.executable;
    if (lstat(executable.c_str(), &info) != 0 || (info.st_uid != 0 && info.st_uid != geteuid()) ||
        !S_ISREG(info.st_mode)) {
        return "browser_executable_unreadable";
    }
    if ((info.st_mode & S_IWOTH) != 0) return "browser_executable_world_writable";
    if (!browser.candidate.signatureAdmitted && !controllerBrowserInstallationTrusted(executable)) {
        return "controller_browser_not_installed";
    }
    owner = info.st_uid;
    return std::nullopt;
}

// Steps 7 and 9: the executable's digest, hashed as it is read so that even the largest browser is
// never held in memory, with the same proofs that it did not change while read.
std::optional<std::string> browserExecutableDigest(const std::string& executable, std::uint32_t owner) {
    try {
        return requesterDigestStableRegularFile(executable, std::string(kBrowserExecutableLabel), owner, kNoTimeCutoff,
                                                kBrowserExecutableMaximumBytes, kBrowserExecutableRejectedBits)
            .sha256;
    } catch (...) {
        return std::nullopt;
    }
}

// Step 11: the extension the browser runs is the staged, signed tree, every path of it older than
// the browser. The start time rests on the boot time in whole seconds: compared as it is, a file
// written in the second before the browser started (the enrollment's last records beside the staged
// tree) would look newer than the browser.
Refusal observeStagedExtension(const std::string& origin, const ObservedBrowser& browser,
                               const std::string& executableDigest, const std::string& stagedRoot,
                               const RequesterMeasuredRuntime& measured,
                               RequesterBrowserExtensionObservation& observation) {
    std::int64_t startedBefore = 0;
    if (__builtin_add_overflow(browser.started, process::bootTimeShortfallNanoseconds(), &startedBefore)) {
        return "browser_ancestor_not_found";
    }
    try {
        observation = requesterValidateBrowserExtensionObservation(
            origin, browser.candidate.identifier, browser.snapshot.arguments, browser.executable, executableDigest,
            stagedRoot, stagedRoot, paths::applicationSupportDirectory(),
            measured.extensionManifestData, measured.extensionManifestSHA256,
            static_cast<std::uint32_t>(geteuid()), startedBefore);
    } catch (...) {
        return "extension_artifact_rejected";
    }
    return std::nullopt;
}

// Step 12: the origin names the staged tree.
Refusal checkStagedExtensionID(const std::string& stagedRoot, const std::string& extensionID) {
    std::string stagedID;
    try {
        stagedID = requesterChromiumExtensionID(stagedRoot);
    } catch (...) {
        return "extension_artifact_rejected";
    }
    if (stagedID.empty()) return "extension_artifact_rejected";
    if (stagedID != extensionID) return "staged_extension_id_mismatch";
    return std::nullopt;
}

}  // namespace

RequesterBrowserWorkerAdmissionVerdict RequesterBrowserWorkerAdmissionVerdict::refused(std::string reason) {
    RequesterBrowserWorkerAdmissionVerdict verdict;
    verdict.refusal = std::move(reason);
    return verdict;
}

RequesterBrowserWorkerAdmissionVerdict requesterBrowserWorkerAdmissionVerdict(
    const std::string& path, std::int32_t pid, const RequesterBrowserWorkerAdmissionSources& sources) {
    // 1. The peer is the worker by name.
    std::string workerPath = resolvedFilePath(path);
    if (workerPath.empty() || executableBasename(workerPath) != kRequesterBrowserWorkerName) {
        return refuse(kPeerNotBrowserWorkerRefusal);
    }
    // 2. Its one origin argument.
    std::optional<std::string> origin = browserWorkerObservedOrigin(pid);
    if (!origin) return refuse("worker_origin_argument_missing");
    std::string extensionID = origin->substr(kChromeExtensionOriginPrefix.size(),
                                             origin->size() - kChromeExtensionOriginPrefix.size() - 1);

    ObservedBrowser browser;
    if (Refusal refused = observeBrowser(pid, browser)) return refuse(*refused);
    std::uint32_t owner = 0;
    if (Refusal refused = checkBrowserExecutableOwner(browser, owner)) return refuse(*refused);
    std::optional<std::string> executableDigest = browserExecutableDigest(browser.executable, owner);
    if (!executableDigest) return refuse("browser_executable_unreadable");

    // 8. A browser admitted by its signature runs the very file that carries it.
    if (browser.candidate.signatureAdmitted && !runningAndStaticSignaturesAgree(browser.candidate, browser.executable)) {
        return refuse("browser_signature_mismatch");
    }

    // 10. The worker is the one of the running build, and the build carries the extension manifest.
    // One measurement for this admission: the check and, when it fails, the diagnosis read it.
    std::string measurementRefusal;
    std::optional<RequesterMeasuredRuntime> measured = measureOrNone(sources, measurementRefusal);
    if (!workerMatchesRuntime(workerPath, pid, measured)) {
        return refuse(workerDiagnosis(workerPath, pid, measured, measurementRefusal));
    }

    std::string stagedRoot = requesterStagedChromeExtensionURL();
    RequesterBrowserExtensionObservation observation;
    if (Refusal refused = observeStagedExtension(*origin, browser, *executableDigest, stagedRoot, *measured, observation)) {
        return refuse(*refused);
    }
    if (Refusal refused = checkStagedExtensionID(stagedRoot, extensionID)) return refuse(*refused);

    RequesterBrowserExtensionAdmission admission;
    admission.browserPID = browser.candidate.pid;
    admission.browserIdentifier = browser.candidate.identifier;
    admission.browserTeamIdentifier = browser.candidate.teamSlot;
    admission.browserExecutableRealPath = browser.executable;
    admission.browserExecutableSHA256 = *executableDigest;
    admission.browserStartEpochNanoseconds = browser.started;
    admission.extensionID = extensionID;
    admission.extensionRoot = stagedRoot;
    admission.extensionTreeSHA256 = textField(observation.artifact, "tree_sha256");
    admission.extensionManifestSHA256 = measured->extensionManifestSHA256;
    admission.receiptChannel = measured->channel;
    admission.authorityKind = observation.authorityKind;
    admission.explicitUserDataDirectory = observation.userDataDirectory;
    admission.explicitProfileDirectory = observation.profileDirectory;
    return RequesterBrowserWorkerAdmissionVerdict(std::move(admission));
}

std::optional<RequesterBrowserExtensionAdmission> requesterBrowserExtensionAdmission(
    const std::string& path, std::int32_t pid, const RequesterBrowserWorkerAdmissionSources& sources) {
    RequesterBrowserWorkerAdmissionVerdict verdict = requesterBrowserWorkerAdmissionVerdict(path, pid, sources);
    if (!verdict.admission) logBrowserWorkerRefusal(verdict);
    return std::move(verdict.admission);
}

void logBrowserWorkerRefusal(const RequesterBrowserWorkerAdmissionVerdict& verdict) {
    corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted, verdict.refusal);
}

bool requesterBrowserActuatorPeerIsTrusted(const std::string& path, std::int32_t pid) {
    return requesterBrowserExtensionAdmission(path, pid).has_value();
}

}  // namespace corvane
