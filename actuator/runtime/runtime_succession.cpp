/*
 * Decides whether a candidate build may succeed the running one, and turns outcomes and refusals
 * into fixed texts and back. The path check works on names and file status alone, while the
 * succession policy compares two measurements already taken, so neither reads a build's contents.
 * Both report a refusal by throwing an error built from the refusal's enum position, which a
 * catcher can turn back into the same case.
 */
#include "actuator/runtime/runtime_succession.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/standardized_path.hpp"

namespace corvane {
namespace {

// Indexed by enum position in both directions, so the order must stay that of the enum:
// "already_current" at index 1 is alreadyCurrent.
constexpr std::array<std::string_view, 3> kOutcomeRawValues{"rebound", "already_current", "not_enrolled"};
// The position here is also the error code, and the array's size bounds the codes accepted back; a
// new refusal needs its text at the matching index.
constexpr std::array<std::string_view, 8> kRefusalRawValues{
    "runtime_rebind_incumbent_not_pinned",      "runtime_rebind_setup_in_progress",
    "runtime_rebind_candidate_path_refused",    "runtime_rebind_candidate_unverified",
    "runtime_rebind_channel_downgrade_refused", "runtime_rebind_release_rollback_refused",
    "runtime_rebind_record_conflict",           "runtime_rebind_record_write_failed",
};

template <typename Case, std::size_t N>
std::optional<Case> fromRawValue(const std::array<std::string_view, N>& raw, std::string_view value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (raw[i] == value) return static_cast<Case>(i);
    }
    return std::nullopt;
}

bool isKnownChannel(const std::string& channel) { return channel == "development" || channel == "release"; }

}  // namespace

std::string_view rawValue(RequesterRuntimeRebindOutcome outcome) {
    return kOutcomeRawValues.at(static_cast<std::size_t>(outcome));
}

std::string_view rawValue(RequesterRuntimeRebindRefusal refusal) {
    return kRefusalRawValues.at(static_cast<std::size_t>(refusal));
}

std::optional<RequesterRuntimeRebindOutcome> rebindOutcomeFromRawValue(std::string_view raw) {
    return fromRawValue<RequesterRuntimeRebindOutcome>(kOutcomeRawValues, raw);
}

std::optional<RequesterRuntimeRebindRefusal> rebindRefusalFromRawValue(std::string_view raw) {
    return fromRawValue<RequesterRuntimeRebindRefusal>(kRefusalRawValues, raw);
}

CorvaneError runtimeRebindError(RequesterRuntimeRebindRefusal refusal) {
    return CorvaneError(kRuntimeRebindErrorDomain, static_cast<std::int64_t>(refusal), std::string(rawValue(refusal)));
}

std::optional<RequesterRuntimeRebindRefusal> runtimeRebindRefusal(const std::exception& error) {
    const auto* ours = dynamic_cast<const CorvaneError*>(&error);
    if (ours == nullptr || ours->domain() != kRuntimeRebindErrorDomain) return std::nullopt;
    // Checked before the cast so that no value outside the enum gets out: with eight texts, code 7
    // gives recordWriteFailed and code 8 gives none.
    if (ours->code() < 0 || ours->code() >= static_cast<std::int64_t>(kRefusalRawValues.size())) return std::nullopt;
    return static_cast<RequesterRuntimeRebindRefusal>(ours->code());
}

std::string requesterResolvedSuccessorBuildDirectory(const std::string& candidate) {
    return requesterResolvedSuccessorBuildDirectory(candidate, processPath(::getpid()));
}

std::string requesterResolvedSuccessorBuildDirectory(const std::string& candidate, const std::string& ownExecutablePath) {
    const CorvaneError refused = runtimeRebindError(RequesterRuntimeRebindRefusal::candidatePathRefused);
    if (ownExecutablePath.empty()) throw refused;
    const std::string runningBuild = standardizedParentPath(standardizedFilePath(ownExecutablePath));
    const std::string buildsDirectory = standardizedParentPath(runningBuild);
    if (candidate.empty()) throw refused;
    const std::string path = standardizedFilePath(candidate);
    // A symbolic link anywhere along the path makes the resolved form differ, so the parent
    // comparison below is made on real locations.
    if (resolvedFilePath(path) != path) throw refused;
    // With the executable at /b/7/x, /b/8 passes, while /b/7/y and /c/8 are refused. The running
    // build /b/7 itself also passes.
    if (standardizedParentPath(path) != buildsDirectory) throw refused;
    const std::string last = lastPathComponent(path);
    if (last.empty() || last == "." || last == "..") throw refused;
    struct stat status {};
    // lstat does not follow a final link, so a link put there since the resolution above is
    // refused as not a directory.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) throw refused;
    return path;
}

void requesterVerifyRuntimeSuccessionPolicy(const RequesterMeasuredRuntime& incumbent,
                                            const RequesterMeasuredRuntime& candidate) {
    // An unknown channel on either side, the incumbent's too, is reported as candidateUnverified.
    if (!isKnownChannel(incumbent.channel) || !isKnownChannel(candidate.channel)) {
        throw runtimeRebindError(RequesterRuntimeRebindRefusal::candidateUnverified);
    }
    // A development incumbent sets no order: sequences are compared only between two releases.
    if (incumbent.channel != "release") return;
    if (candidate.channel != "release") throw runtimeRebindError(RequesterRuntimeRebindRefusal::channelDowngradeRefused);
    // Equality is refused too: after release 7, another 7 fails and 8 passes.
    if (candidate.releaseSequence <= incumbent.releaseSequence) {
        throw runtimeRebindError(RequesterRuntimeRebindRefusal::releaseRollbackRefused);
    }
}

}  // namespace corvane
