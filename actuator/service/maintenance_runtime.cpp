/*
 * Reports which build the lifecycle record's runtime pin matches, and moves that pin from the
 * running build to a staged successor. The rebind measures the running build, reads the record
 * together with its write expectation, checks the candidate, and writes once at the end, so a
 * refusal before that store leaves the record as it was. The state and status functions only read,
 * and turn their failures into an answer instead of an exception.
 */
#include "actuator/service/maintenance_runtime.hpp"

#include <dirent.h>

#include <vector>

#include "actuator/custody/interrupted_setup.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "actuator/runtime/runtime_succession.hpp"
#include "actuator/runtime/standardized_path.hpp"
#include "actuator/service/maintenance_output.hpp"
#include "platform/clock/clock.hpp"
#include "platform/paths/paths.hpp"

namespace corvane {

namespace {

// Gives full paths in whatever order the system lists them, plain files included. A directory that
// cannot be opened gives an empty list, so the search for a staged build simply finds nothing.
std::vector<std::string> directoryEntries(const std::string& directory) {
    std::vector<std::string> entries;
    DIR* handle = opendir(directory.c_str());
    if (handle == nullptr) return entries;
    while (dirent* entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") entries.push_back(paths::joinPath(directory, name));
    }
    closedir(handle);
    return entries;
}

[[noreturn]] void refuse(RequesterRuntimeRebindRefusal refusal) { throw runtimeRebindError(refusal); }

}  // namespace

std::string requesterRebindRuntimeSuccession(const std::string& candidateBuildDirectoryPath) {
    RequesterMeasuredRuntime incumbent;
    try {
        incumbent = requesterMeasuredRunningBuild();
    } catch (...) {
        // A running build that cannot be measured gets the same refusal as one that does not match
        // the pin, since neither can vouch for a successor.
        refuse(RequesterRuntimeRebindRefusal::incumbentNotPinned);
    }
    // The record and its write expectation come from one locked read: a store by anyone between
    // the two would otherwise be overwritten by the rebound copy of the older record. A write after
    // this read makes the store below refuse instead.
    RequesterLifecycleRecordReading reading;
    try {
        reading = loadRequesterLifecycleRecordWithWriteExpectation();
    } catch (...) {
        // A failed read of any kind ends here as an answer, not as a refusal.
        return std::string(rawValue(RequesterRuntimeRebindOutcome::notEnrolled));
    }
    const Json& record = reading.record;
    if (!requesterLifecyclePinsRuntime(record)) return std::string(rawValue(RequesterRuntimeRebindOutcome::notEnrolled));
    if (textField(record, "state") != "active") refuse(RequesterRuntimeRebindRefusal::setupInProgress);
    // Without an expectation the store below could not tell whether the record had changed since
    // this read.
    if (!reading.expectation) refuse(RequesterRuntimeRebindRefusal::recordConflict);

    std::string candidateDirectory = requesterResolvedSuccessorBuildDirectory(candidateBuildDirectoryPath);
    RequesterMeasuredRuntime candidate;
    try {
        candidate = requesterMeasuredStagedBuild(candidateDirectory);
    } catch (...) {
        refuse(RequesterRuntimeRebindRefusal::candidateUnverified);
    }
    // A build directory must be named after the digest measured from its contents: a build
    // measuring "ab12" is accepted only in a directory called "ab12".
    if (lastPathComponent(candidateDirectory) != candidate.runtimeDigest) refuse(RequesterRuntimeRebindRefusal::candidatePathRefused);
    // This check comes before the one on the incumbent, so repeating a rebind that already
    // succeeded answers "already_current" even while the old build is still running.
    if (requesterRuntimePinMatches(record, candidate)) {
        return std::string(rawValue(RequesterRuntimeRebindOutcome::alreadyCurrent));
    }
    if (!requesterRuntimePinMatches(record, incumbent)) refuse(RequesterRuntimeRebindRefusal::incumbentNotPinned);
    // The result is not used, so a succession the policy forbids stops the rebind only by
    // throwing.
    requesterVerifyRuntimeSuccessionPolicy(incumbent, candidate);

    // The copy keeps every other field of the record. Only the pin fields and the release sequence
    // change, and both come from the same measurement of the candidate.
    Json rebound = record;
    for (const auto& [field, value] : requesterRuntimePinFields(candidate)) rebound[field] = value;
    rebound["requester_runtime_release_sequence"] = candidate.releaseSequence;
    try {
        storeRequesterLifecycleRecordAtomically(rebound, nullptr, reading.expectation);
    } catch (const RequesterLifecycleWriteConflict&) {
        refuse(RequesterRuntimeRebindRefusal::recordConflict);
    } catch (...) {
        refuse(RequesterRuntimeRebindRefusal::recordWriteFailed);
    }
    return std::string(rawValue(RequesterRuntimeRebindOutcome::rebound));
}

// The answers are tried in order: access to the record, then whether it pins a runtime, then its
// state, then the builds on disk. Builds are measured only for an active record.
std::string requesterRuntimePinState() {
    try {
        RequesterCustodyRecordState state = requesterCustodyRecordState(nullptr);
        if (state.isInaccessible()) return "custody_unavailable";
        std::optional<Json> record = state.readableRecord();
        if (!record || !requesterLifecyclePinsRuntime(*record)) return "not_enrolled";
        if (textField(*record, "state") != "active") return "setup_pending";
        try {
            // A mismatch and a failed measurement lead to the same place, the search through the
            // staged builds.
            if (requesterRuntimePinMatches(*record, requesterMeasuredRunningBuild())) return "active";
        } catch (...) {
            // The running build may be the one that moved; the staged builds beside it still count.
        }
        std::string builds = requesterRuntimeBuildsDirectory();
        // The running build was measured above, carrier and all; beside its siblings it has no
        // carrier of its own, so it is no staged build to try.
        const std::string running = requesterRunningBuildDirectory();
        for (const std::string& entry : directoryEntries(builds)) {
            if (standardizedFilePath(entry) == running) continue;
            try {
                // The first staged build that matches ends the search. One that fails to measure
                // is skipped, so a broken directory does not hide a good one after it.
                if (requesterRuntimePinMatches(*record, requesterMeasuredStagedBuild(standardizedFilePath(entry)))) return "staged";
            } catch (...) {
                // An entry that does not measure is not a build.
            }
        }
        return "unavailable";
    } catch (...) {
        return "unavailable";
    }
}

Json requesterRuntimePinStatus() {
    std::string state = requesterRuntimePinState();
    Json status = pinStatusObject(state);
    // A setup hold is looked up only for these two states. The others already describe a finished
    // enrollment or a failure, and a hold does not replace them.
    if (state != "not_enrolled" && state != "setup_pending") return status;
    try {
        if (std::optional<RequesterSetupHold> hold = requesterSetupHold(currentClock().wallMilliseconds())) {
            status["state"] = hold->interrupted ? "setup_interrupted" : "setup_pending";
            status["until"] = utcTimestampText(hold->untilEpochMs);
        }
    } catch (...) {
        // The runtime's own answer stands.
    }
    return status;
}

}  // namespace corvane
