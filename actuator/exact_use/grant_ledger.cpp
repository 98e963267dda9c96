/*
 * Keeps one-time grants in memory, each filed under the digest of its request proof. A grant is
 * registered as pending, may be bound to a browser requirement, can be verified repeatedly, and is
 * spent once by moving its digest from the pending to the consumed set. Those two sets and the
 * ordered window ends share one lock, and the operations that use them first prune what has
 * expired. Refusals go out as a thrown error on registration and as false elsewhere.
 */
#include "actuator/exact_use/ledgers.hpp"

#include "actuator/exact_use/payload_matching.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/admission_error.hpp"
#include "actuator/runtime/extension_admission.hpp"
#include "common/failure_stage.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

// Digests travel as 64 hexadecimal digits; anything else cannot name a proof or a profile store.
constexpr std::size_t kDigestCharacters = 64;

// A grant is rebound only by a new call of its own browser; a consume that keeps meeting a newer
// binding after its check gives up rather than spin while another caller keeps rebinding.
constexpr int kConsumeAttempts = 4;

// Inside the ledger an unusable integer reads as 0, which no check accepts.
std::int64_t integer(const Json& object, std::string_view key) { return intField(object, key).value_or(0); }

}  // namespace

// Logs the check that failed and returns the error for the caller to throw. The error carries the
// same code for every check, so the diagnostic is what tells the refusals apart.
CorvaneError requesterExactUseGrantError(std::string_view check) {
    corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, check);
    return CorvaneError(kBrowserExtensionAdmissionErrorDomain, 1);
}

RequesterExactUseGrantLedger::RequesterExactUseGrantLedger(std::string helperSessionEpoch,
                                                           std::int64_t pendingLifetimeMillis,
                                                           ExactUsePayloadMatcher payloadMatchesRequest,
                                                           std::shared_ptr<const Clock> clock)
    : helperSessionEpoch_(std::move(helperSessionEpoch)),
      pendingLifetimeMillis_(pendingLifetimeMillis),
      payloadMatchesRequest_(std::move(payloadMatchesRequest)),
      clock_(std::move(clock)) {}

// Hashes the canonical JSON bytes, so the digest depends on the canonical form and not on the text
// the proof arrived in. Registration uses the same function for the request body.
std::string RequesterExactUseGrantLedger::proofDigest(const Json& proof) {
    return sha256Hex(requesterBrowserCanonicalJSONData(proof));
}

// A ledger built without a clock uses the process's current clock, looked up on each call.
std::int64_t RequesterExactUseGrantLedger::nowMilliseconds() const {
    return clock_ ? clock_->wallMilliseconds() : currentClock().wallMilliseconds();
}

// The caller must hold the lock. The window ends are sorted by time, so the loop stops at the
// first one still open. An end equal to now counts as expired, in line with the strict "now < end"
// checks elsewhere.
void RequesterExactUseGrantLedger::prune(std::int64_t now) {
    // A digest is either pending or consumed, under the one window end it was registered with.
    while (!windowEnds_.empty() && windowEnds_.begin()->first <= now) {
        // This is a reference into the window entry itself, so that entry has to be erased last.
        const std::string& digest = windowEnds_.begin()->second;
        pending_.erase(digest);
        consumed_.erase(digest);
        windowEnds_.erase(windowEnds_.begin());
    }
}

// Files a proof as pending, or throws and files nothing. The shape is checked before the lock is
// taken, since it needs no shared state.
void RequesterExactUseGrantLedger::registerProof(const Json& proof, const Json& requestBinding) {
    std::string digest = proofDigest(proof);
    std::string nonce = textField(proof, "request_nonce");
    std::string epoch = textField(proof, "helper_session_epoch");
    std::int64_t generation = integer(proof, "profile_store_generation");
    std::string storeDigest = textField(proof, "profile_store_sha256");
    std::int64_t issuedAt = integer(proof, "issued_at_epoch_ms");
    // With a lifetime of 60000, a proof issued at 1000000 is pending until 1060000; one issued
    // within 60000 of the 64-bit maximum overflows and is refused.
    std::int64_t pendingExpiresAt = 0;
    // An expiry beyond the 64-bit range is no expiry: such a proof is refused, never wrapped around.
    bool expiryRepresentable = !__builtin_add_overflow(issuedAt, pendingLifetimeMillis_, &pendingExpiresAt);
    std::int64_t now = nowMilliseconds();

    const Json& body = memberOrNull(requestBinding, "body");
    // The proof must belong to this helper session, still be inside its window, and carry the
    // digest of the very body in the request binding; otherwise a proof could be filed with a
    // request it does not cover.
    bool shapeHolds = text::graphemeCount(digest) == kDigestCharacters && !nonce.empty() &&
                      epoch == helperSessionEpoch_ && generation > 0 &&
                      text::graphemeCount(storeDigest) == kDigestCharacters && issuedAt > 0 && expiryRepresentable &&
                      now < pendingExpiresAt && body.is_object() &&
                      textField(proof, "body_sha256") == proofDigest(body);
    if (!shapeHolds) throw requesterExactUseGrantError("grant_proof_shape_rejected");

    std::lock_guard guard(lock_);
    prune(now);
    // A consumed digest blocks registration as much as a pending one. Once pruned, the same proof
    // still fails the window check above, because its issue time is part of what was hashed.
    if (pending_.contains(digest) || consumed_.contains(digest)) {
        throw requesterExactUseGrantError("grant_proof_already_seen");
    }
    // Consumed grants keep their window end, so they count towards the maximum too: spending a
    // grant frees no place until its window closes.
    if (windowEnds_.size() >= kRequesterExactUseLiveGrantsMaximum) {
        throw requesterExactUseGrantError("grant_ledger_full");
    }
    pending_.emplace(digest, Entry{nonce, epoch, generation, storeDigest, pendingExpiresAt, requestBinding, nullptr});
    windowEnds_.emplace(pendingExpiresAt, digest);
}

// Looks the grant up by digest alone; the other reference fields are compared when it is verified
// or consumed.
bool RequesterExactUseGrantLedger::bindBrowserAdmission(
    const ExactUseGrantReference& grant, std::shared_ptr<const RequesterBrowserAdmissionRequirement> requirement) {
    if (requirement == nullptr) return false;
    const std::string& digest = grant.proofSHA256;
    std::int64_t now = nowMilliseconds();
    std::lock_guard guard(lock_);
    prune(now);
    auto entry = pending_.find(digest);
    if (entry == pending_.end() || consumed_.contains(digest)) {
        corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, "grant_bind_no_pending_proof");
        return false;
    }
    const auto& held = entry->second.browserAdmission;
    // Once bound, a grant stays with the same expected binding; a different browser is refused and
    // the held requirement remains.
    if (held && !exactCanonicalEqual(held->expectedBinding(), requirement->expectedBinding())) {
        corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, "grant_bind_browser_changed");
        return false;
    }
    // An equal requirement is replaced too: the newer one re-admits the browser of the newer call.
    entry->second.browserAdmission = std::move(requirement);
    return true;
}

// The caller must hold the lock and use the returned pointer only while holding it. An empty
// deliveryMatches skips the payload comparison, as consumption does.
RequesterExactUseGrantLedger::Entry* RequesterExactUseGrantLedger::matchingEntry(
    const ExactUseGrantReference& grant, std::int64_t now, std::string_view check,
    const std::function<bool(const Entry&)>& deliveryMatches) {
    const std::string& digest = grant.proofSHA256;
    auto found = pending_.find(digest);
    Entry* entry = found == pending_.end() ? nullptr : &found->second;
    // The order matters: the null test comes before any access to the entry.
    bool matches = !consumed_.contains(digest) && entry != nullptr &&
                   entry->helperSessionEpoch == helperSessionEpoch_ && now < entry->pendingExpiresAtEpochMS &&
                   (!deliveryMatches || deliveryMatches(*entry)) &&
                   grant.requestNonce == entry->requestNonce &&
                   grant.helperSessionEpoch == entry->helperSessionEpoch &&
                   grant.profileStoreGeneration == entry->profileStoreGeneration &&
                   grant.profileStoreSHA256 == entry->profileStoreSHA256 &&
                   grant.pendingExpiresAtEpochMS == entry->pendingExpiresAtEpochMS;
    if (matches) return entry;
    corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, check);
    return nullptr;
}

// Leaves the grant pending, so success here reserves nothing. A ledger without a payload matcher
// verifies no grant.
bool RequesterExactUseGrantLedger::verifyPending(const ExactUseGrantReference& grant, const Json& payload,
                                                 const std::optional<Json>& browserAdmissionBinding) {
    std::int64_t now = nowMilliseconds();
    std::lock_guard guard(lock_);
    prune(now);
    Entry* entry = matchingEntry(grant, now, "grant_verify_binding_mismatch", [&](const Entry& candidate) {
        return payloadMatchesRequest_ && payloadMatchesRequest_(candidate.requestBinding, payload);
    });
    if (entry == nullptr) return false;
    // An unbound grant passes only when the caller names no browser either.
    if (!entry->browserAdmission) return !browserAdmissionBinding.has_value();
    if (!browserAdmissionBinding) {
        corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, "grant_verify_browser_missing");
        return false;
    }
    return exactCanonicalEqual(*browserAdmissionBinding, entry->browserAdmission->expectedBinding());
}

// Works in two locked steps with the browser check between them: take the requirement, check it
// unlocked, then match again and spend.
bool RequesterExactUseGrantLedger::consume(const ExactUseGrantReference& grant,
                                           const std::optional<Json>& browserAdmissionBinding) {
    for (int attempt = 0; attempt < kConsumeAttempts; ++attempt) {
        std::shared_ptr<const RequesterBrowserAdmissionRequirement> requirement;
        {
            std::int64_t now = nowMilliseconds();
            std::lock_guard guard(lock_);
            prune(now);
            Entry* entry = matchingEntry(grant, now, "grant_consume_binding_mismatch", nullptr);
            if (entry == nullptr) return false;
            // The shared pointer keeps this requirement alive if a rebind replaces it during the
            // check.
            requirement = entry->browserAdmission;
        }
        if (requirement) {
            // The live check hashes the browser's executable and extension: it runs outside the lock,
            // so no other grant waits behind it.
            if (!browserAdmissionBinding || !requirement->verifyCurrent(*browserAdmissionBinding)) {
                corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, "grant_consume_browser_changed");
                return false;
            }
        } else if (browserAdmissionBinding) {
            corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, "grant_consume_browser_unexpected");
            return false;
        }

        // Time and entry are read again because the grant may have expired or been spent by
        // another caller meanwhile. The requirement is then compared by pointer, so even an equal
        // but newer binding starts another attempt.
        std::int64_t now = nowMilliseconds();
        std::lock_guard guard(lock_);
        prune(now);
        Entry* entry = matchingEntry(grant, now, "grant_consume_binding_mismatch", nullptr);
        if (entry == nullptr) return false;
        // A newer call bound the grant again while the browser was checked: check the newer one.
        if (entry->browserAdmission != requirement) continue;
        const std::string& digest = grant.proofSHA256;
        // The mark lasts as long as the grant's window (it keeps its window end): afterwards no
        // proof with this digest registers.
        consumed_.insert(digest);
        pending_.erase(digest);
        return true;
    }
    // Reached when all four attempts met a newer binding; the grant is left pending.
    corvaneDiagnostic(CorvaneFailureStage::secretUseNotAuthorized, "grant_consume_browser_changed");
    return false;
}

// An expired grant reads as unknown, whether or not it was consumed, since pruning drops both.
RequesterExactUseGrantLedger::GrantState RequesterExactUseGrantLedger::state(std::string_view proofDigest) {
    std::int64_t now = nowMilliseconds();
    std::lock_guard guard(lock_);
    prune(now);
    if (consumed_.contains(proofDigest)) return GrantState::consumed;
    auto entry = pending_.find(proofDigest);
    if (entry == pending_.end()) return GrantState::unknown;
    return entry->second.browserAdmission ? GrantState::bound : GrantState::pending;
}

}  // namespace corvane
