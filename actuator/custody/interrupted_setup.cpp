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
    if (!state) return std::nullopt;
    RequesterSetupHold hold{.interrupted = setupState(*state, "active"),
                            .artifactDigest = textField(*state, "setup_artifact_sha256"),
                            .untilEpochMs = intField(*state, "expires_at_epoch_ms").value_or(0)};
    if (hold.interrupted) return hold;
    if (setupState(*state, "pending") && nowEpochMs < hold.untilEpochMs) return hold;
    return std::nullopt;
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
        artifactDigest = textField(*state, "setup_artifact_sha256");
        bool lapsed = nowEpochMs >= intField(*state, "expires_at_epoch_ms").value_or(0);
        if (!lapsed && !burnt(lifecycle.record, artifactDigest, nowEpochMs)) return;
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
    withExactUseStateLocked([&] {
        std::optional<Json> state = loadUseState();
        if (state && setupState(*state, "pending") && textField(*state, "setup_artifact_sha256") == artifactDigest) {
            useVacateCustody(state);
        }
    });
    rollBackPendingLifecycleOf(artifactDigest);
}

}  // namespace corvane
