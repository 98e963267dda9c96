#include "actuator/custody/interrupted_setup.hpp"

#include <mutex>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/pending_lifecycle.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "common/failure_stage.hpp"
#include "platform/clock/clock.hpp"
#include "platform/corvane_error.hpp"

namespace corvane {

namespace {

// The lifecycle record as the setup decisions need it: read, none (absent), or unknown (it exists
// but cannot be read, which may hide an active record, so nothing is decided on it).
struct LifecycleReading {
    bool known = false;
    std::optional<Json> record;
};

LifecycleReading readLifecycle() {
    try {
        RequesterCustodyRecordState custody = requesterCustodyRecordState(nullptr);
        if (custody.isInaccessible()) return {};
        return {true, custody.readableRecord()};
    } catch (...) {
        return {};
    }
}

bool lifecycleIn(const std::optional<Json>& record, std::string_view state) {
    return record && textField(*record, "state") == state;
}

// The setup of `artifactDigest` is what the record holds pending.
bool pendingFor(const std::optional<Json>& record, const std::string& artifactDigest) {
    return lifecycleIn(record, kRequesterLifecycleStateSetupPending) &&
           textField(*record, "setup_artifact_sha256") == artifactDigest;
}

// The lifecycle half of this artifact's setup failed for good: the record burns the artifact.
bool burnt(const std::optional<Json>& record, const std::string& artifactDigest, std::int64_t now) {
    return record && !lifecycleIn(record, kRequesterLifecycleStateSetupPending) &&
           textField(*record, "consumed_setup_artifact_sha256") == artifactDigest &&
           now < intField(*record, "consumed_until_epoch_ms").value_or(0);
}

bool setupState(const Json& state, std::string_view which) { return textField(state, "state") == which; }

// Whether the setup whose exact-use state this is holds the machine, as the lifecycle record
// stands: an activated one while its own pending lifecycle record is there to finalize (once that
// is rolled back, as when the core ended the ceremony, nothing can finalize it), until it is rolled
// back; a pending one within its invitation's window, unless its lifecycle half burnt the artifact.
bool holds(const Json& state, const std::optional<Json>& lifecycle, std::int64_t now) {
    const std::string artifactDigest = textField(state, "setup_artifact_sha256");
    if (setupState(state, "active")) return pendingFor(lifecycle, artifactDigest);
    return setupState(state, "pending") && now < intField(state, "expires_at_epoch_ms").value_or(0) &&
           !burnt(lifecycle, artifactDigest, now);
}

// Whether it can still be finished: it holds, and its invitation has not expired.
bool finishable(const Json& state, const std::optional<Json>& lifecycle, std::int64_t now) {
    return holds(state, lifecycle, now) && now < intField(state, "expires_at_epoch_ms").value_or(0);
}

// Rolls back the pending lifecycle record of this artifact, read afresh: another setup's record,
// or one that was finalized meanwhile, stays.
void rollBackPendingLifecycleOf(const std::string& artifactDigest) {
    LifecycleReading lifecycle = readLifecycle();
    if (lifecycle.known && pendingFor(lifecycle.record, artifactDigest)) rollbackPendingRequesterLifecycle();
}

}  // namespace

std::optional<RequesterSetupHold> requesterSetupHold(std::int64_t nowEpochMs) {
    LifecycleReading lifecycle = readLifecycle();
    if (!lifecycle.known || lifecycleIn(lifecycle.record, kRequesterLifecycleStateActive)) return std::nullopt;
    std::optional<Json> state;
    try {
        state = loadUseState();
    } catch (...) {
        return std::nullopt;
    }
    if (!state || !holds(*state, lifecycle.record, nowEpochMs)) return std::nullopt;
    return RequesterSetupHold{.interrupted = setupState(*state, "active"),
                              .artifactDigest = textField(*state, "setup_artifact_sha256"),
                              .untilEpochMs = intField(*state, "expires_at_epoch_ms").value_or(0)};
}

bool rollBackLapsedRequesterSetup(std::int64_t nowEpochMs) {
    LifecycleReading lifecycle = readLifecycle();
    if (!lifecycle.known || lifecycleIn(lifecycle.record, kRequesterLifecycleStateActive)) return false;
    // Most starts find no setup at all: they take no lock for it.
    std::optional<Json> seen = loadUseState();
    if (!seen || !(setupState(*seen, "pending") || setupState(*seen, "active"))) return false;
    std::string artifactDigest;
    bool vacated = false;
    withExactUseStateLocked([&] {
        std::optional<Json> state = loadUseState();
        if (!state || !(setupState(*state, "pending") || setupState(*state, "active"))) return;
        if (finishable(*state, lifecycle.record, nowEpochMs)) return;
        artifactDigest = textField(*state, "setup_artifact_sha256");
        useVacateCustody(state);
        vacated = true;
    });
    if (!vacated) return false;
    rollBackPendingLifecycleOf(artifactDigest);
    return true;
}

void settleLapsedRequesterSetup() {
    try {
        std::lock_guard setup(requesterSetupMutex());
        if (rollBackLapsedRequesterSetup(currentClock().wallMilliseconds())) {
            corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized, "setup_interrupted_rolled_back");
        }
    } catch (const CorvaneError& error) {
        corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized,
                          "setup_interrupted_rollback_" + error.domain() + "#" + std::to_string(error.code()));
    } catch (...) {
        corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized,
                          "setup_interrupted_rollback_CorvaneUnexpected#0");
    }
}

void abandonRequesterSetup(const std::string& artifactDigest) {
    std::lock_guard setup(requesterSetupMutex());
    // The lifecycle half first: cut off after it, the exact-use state left burns nothing and holds
    // nothing (it is no longer finishable), and the next start or enrollment vacates it.
    rollBackPendingLifecycleOf(artifactDigest);
    const LifecycleReading lifecycle = readLifecycle();
    withExactUseStateLocked([&] {
        std::optional<Json> state = loadUseState();
        if (!state || textField(*state, "setup_artifact_sha256") != artifactDigest) return;
        // An activated state goes as well, unless its lifecycle record is active (custody once
        // finalized stays) or cannot be read (it may be active): no authorization will come for a
        // ceremony the core ended, so nothing can finalize it.
        const bool activatedNeverFinalized = setupState(*state, "active") && lifecycle.known &&
                                             !lifecycleIn(lifecycle.record, kRequesterLifecycleStateActive);
        if (setupState(*state, "pending") || activatedNeverFinalized) useVacateCustody(state);
    });
}

}  // namespace corvane
