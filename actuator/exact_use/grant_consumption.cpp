#include "actuator/exact_use/grant_consumption.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/failure_stage.hpp"

namespace corvane {

namespace {

inline constexpr std::string_view kBrowserAdmissionKey = "browser_admission";

// Exact-use proof key -> grant reference key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kGrantKeysOfProof{{
    {"native_machine_request_proof_sha256", "proof_sha256"},
    {"request_nonce", "request_nonce"},
    {"helper_session_epoch", "helper_session_epoch"},
    {"profile_store_generation", "profile_store_generation"},
    {"profile_store_sha256", "profile_store_sha256"},
    {"pending_expires_at_epoch_ms", "pending_expires_at_epoch_ms"},
}};

std::optional<Json> browserAdmissionOf(const Json& object) {
    const Json& admission = memberOrNull(object, kBrowserAdmissionKey);
    return admission.is_object() ? std::optional<Json>(admission) : std::nullopt;
}

bool hasExactlyTheGrantKeys(const Json& grant) {
    std::set<std::string> keys = keysOf(grant);
    keys.erase(std::string(kBrowserAdmissionKey));
    std::set<std::string> expected;
    for (const auto& [proofKey, grantKey] : kGrantKeysOfProof) expected.emplace(grantKey);
    return grant.is_object() && keys == expected;
}

// Whether the grant was issued under the profile store the active lifecycle record holds now. The
// lifecycle lock is held only inside the read.
bool issuedUnderCurrentProfileStore(const Json& grant) {
    RequesterLifecycleAuthorityBinding authority;
    try {
        authority = requesterLifecycleAuthorityBinding();
    } catch (const std::exception&) {
        return false;
    }
    return intField(grant, "profile_store_generation") == authority.profileStoreGeneration &&
           textField(grant, "profile_store_sha256") == authority.profileStoreSHA256;
}

// Whether exact-use custody is still the one the proof was verified against: the state, read
// afresh, is active and names the proof's machine and machine key. A state that cannot be read
// holds nothing.
bool custodyStillNamesProof(const Json& proof) {
    std::optional<Json> state;
    try {
        state = loadUseState();
    } catch (const std::exception&) {
        return false;
    }
    return state && textField(*state, "state") == "active" &&
           textField(*state, "seeded_machine_id") == textField(proof, "seeded_machine_id") &&
           textField(*state, "machine_identity_key_fingerprint") == textField(proof, "machine_key_fingerprint");
}

#ifdef CORVANE_TESTING
std::mutex hooksLock;
std::function<void()> beforeConsumption;
std::function<void()> beforeSpend;

void runHook(const std::function<void()>& which) {
    std::function<void()> hook;
    {
        std::lock_guard guard(hooksLock);
        hook = which;
    }
    if (hook) hook();
}
#endif

}  // namespace

#ifdef CORVANE_TESTING
void setBeforeGrantConsumptionForTesting(std::function<void()> hook) {
    std::lock_guard guard(hooksLock);
    beforeConsumption = std::move(hook);
}
void setBeforeGrantSpendForTesting(std::function<void()> hook) {
    std::lock_guard guard(hooksLock);
    beforeSpend = std::move(hook);
}
#endif

void useConsumePendingGrant(RequesterExactUseGrantLedger& ledger, const Json& proof) {
#ifdef CORVANE_TESTING
    runHook(beforeConsumption);
#endif
    Json grant = Json::object();
    for (const auto& [proofKey, grantKey] : kGrantKeysOfProof) {
        grant[std::string(grantKey)] = memberOrNull(proof, proofKey);
    }
    if (std::optional<Json> admission = browserAdmissionOf(proof)) {
        grant[std::string(kBrowserAdmissionKey)] = *admission;
    }
    // The checks before this read the state when they ran; a reset landing since then must still
    // stop the release before its grant is spent. The last reading and the spend hold the lock a
    // reset takes (in this process and in any other, such as the maintenance command), so no reset
    // lands between them; a lock that cannot be taken spends nothing.
    bool custodyChanged = false;
    bool consumed = false;
    withExactUseStateLocked([&] {
        if (!custodyStillNamesProof(proof)) {
            custodyChanged = true;
            return;
        }
#ifdef CORVANE_TESTING
        runHook(beforeSpend);
#endif
        consumed = requesterConsumeExactUseGrant(ledger, grant);
    });
    if (custodyChanged) {
        corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, "grant_consume_custody_changed");
        corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, "grant_consume_refused");
    }
    if (!consumed) throw exactUseError(CorvaneExactUseError::grantNotConsumed);
}

bool requesterConsumeExactUseGrant(RequesterExactUseGrantLedger& ledger, const Json& grant) {
    bool consumed = hasExactlyTheGrantKeys(grant) && issuedUnderCurrentProfileStore(grant) &&
                    ledger.consume(ExactUseGrantReference::fromJson(grant), browserAdmissionOf(grant));
    if (!consumed) corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, "grant_consume_refused");
    return consumed;
}

}  // namespace corvane
