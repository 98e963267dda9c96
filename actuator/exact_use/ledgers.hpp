#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/corvane_error.hpp"
#include "actuator/exact_use/grant_reference.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json.hpp"

namespace corvane {

class RequesterBrowserAdmissionRequirement;

using ExactUsePayloadMatcher = std::function<bool(const Json& binding, const Json& payload)>;

// The grants one ledger keeps at once, pending and consumed alike: each lives for its pending
// window (ten minutes in the process ledger), so this is over thirteen grants a second for a whole
// window, far beyond what an agent asks for. Past it a new proof is refused rather than let the
// ledger grow without end; no live grant is ever dropped to make room.
inline constexpr std::size_t kRequesterExactUseLiveGrantsMaximum = 8192;

// The process-wide registry of the grants this actuator asked the core for. A grant, named by the
// digest of its signed request proof, goes unknown -> pending (registerProof) -> pending with a browser
// requirement (bindBrowserAdmission, optional) -> consumed (consume) -> forgotten once its pending
// window has ended. It is usable once, within its window, only for a delivery that matches what was
// asked and, for a browser, only while the same admitted browser and extension run. Nothing is
// kept on disk: a new process starts empty under a new session epoch.
//
// Thread contract: every operation may be called from any thread. One lock guards both maps and is
// held only for the map work and the matcher; the browser requirement's live check (which hashes
// the browser) runs outside it, and what it checked is confirmed under the lock before the grant is
// spent. No other lock is taken under it, and the process-wide lifecycle lock is never held while it
// is taken. Refusals
// are logged at stage "secret_use_not_authorized"; no value or secret is logged or kept.
class RequesterExactUseGrantLedger {
public:
    // `clock` gives the current time; without one the ledger reads the process's installed clock.
    RequesterExactUseGrantLedger(std::string helperSessionEpoch, std::int64_t pendingLifetimeMillis,
                                 ExactUsePayloadMatcher payloadMatchesRequest,
                                 std::shared_ptr<const Clock> clock = nullptr);

    const std::string& helperSessionEpoch() const { return helperSessionEpoch_; }
    std::int64_t pendingLifetimeMillis() const { return pendingLifetimeMillis_; }

    // Makes the signed request proof a pending grant with what it asked for ({path, body}). Throws
    // requesterExactUseGrantError for a proof of another shape, one already seen, or one more than
    // kRequesterExactUseLiveGrantsMaximum would hold, and the JSON writer's error, unlogged, for a
    // proof or body without a canonical form.
    void registerProof(const Json& proof, const Json& requestBinding);
    // Ties the pending grant to an admitted browser; true again for an equal binding, false for an
    // unknown or consumed grant or another browser (the first requirement stays).
    bool bindBrowserAdmission(const ExactUseGrantReference& grant,
                              std::shared_ptr<const RequesterBrowserAdmissionRequirement> requirement);
    // Whether the pending grant may be used for this delivery (and browser); changes nothing.
    bool verifyPending(const ExactUseGrantReference& grant, const Json& payload,
                       const std::optional<Json>& browserAdmissionBinding);
    // Uses the grant up, once; the browser is admitted afresh, outside the lock. A refusal leaves the
    // grant pending.
    bool consume(const ExactUseGrantReference& grant, const std::optional<Json>& browserAdmissionBinding);

    // The digest that names a grant: SHA-256 of the proof's canonical JSON, signature included.
    static std::string proofDigest(const Json& proof);

    enum class GrantState { unknown, pending, bound, consumed };
    // Where a grant stands now (after pruning); for diagnostics and tests.
    GrantState state(std::string_view proofDigest);

private:
    struct Entry {
        std::string requestNonce;
        std::string helperSessionEpoch;
        std::int64_t profileStoreGeneration = 0;
        std::string profileStoreSHA256;
        std::int64_t pendingExpiresAtEpochMS = 0;
        Json requestBinding;
        std::shared_ptr<const RequesterBrowserAdmissionRequirement> browserAdmission;
    };

    std::int64_t nowMilliseconds() const;
    void prune(std::int64_t now);
    // The entry the grant names and echoes exactly; none (after logging `check`) otherwise.
    Entry* matchingEntry(const ExactUseGrantReference& grant, std::int64_t now, std::string_view check,
                         const std::function<bool(const Entry&)>& deliveryMatches);

    const std::string helperSessionEpoch_;
    const std::int64_t pendingLifetimeMillis_;
    const ExactUsePayloadMatcher payloadMatchesRequest_;
    const std::shared_ptr<const Clock> clock_;
    std::mutex lock_;
    std::map<std::string, Entry, std::less<>> pending_;
    std::set<std::string, std::less<>> consumed_;
    // Every grant, pending or consumed, by the end of its window (a consumed grant keeps its
    // pending window), so that pruning takes the ended ones from the front instead of visiting
    // every grant.
    std::multimap<std::int64_t, std::string> windowEnds_;
};

// Logs the check at stage "secret_use_not_authorized" and returns the ledger's one refusal error,
// "CorvaneBrowserExtensionAdmission" code 1: the check stays in the log.
CorvaneError requesterExactUseGrantError(std::string_view check);

// The process-wide registry of writebacks the actuator authorized: one entry per exact-use proof
// whose action may bring a value back, spent by the one protection of that value. Nothing is kept
// on disk and nothing is logged; callers turn the "CorvaneExactUse" 41 refusal into their own.
//
// Thread contract: every operation may be called from any thread. One lock guards the entries and
// is held only for pruning, the lookup and the store or removal; all hashing happens before it.
class UseWritebackAuthorizationLedger {
public:
    // `clock` gives the current time; without one the ledger reads the process's installed clock.
    explicit UseWritebackAuthorizationLedger(std::shared_ptr<const Clock> clock = nullptr);

    // Records the authorization of a released action whose payload carries an object
    // "writeback_plan" and whose proof has not expired; does nothing otherwise. The browser context
    // is the observed one, else the payload's "destination_context" object, else {}. Throws 41 while
    // an authorization for the proof is live, and the JSON writer's error for unhashable input.
    void registerAuthorization(const Json& proof, const Json& payload, std::string_view jobID,
                               const std::optional<Json>& observedBrowserContext);
    // Spends the authorization of the proof; succeeds only for the same job, payload and browser
    // context. Throws 41 otherwise; the authorization is spent whatever the outcome.
    void consume(const Json& proof, const Json& payload, std::string_view jobID, const Json& observedBrowserContext);

private:
    struct Entry {
        std::string jobID;
        std::string payloadSHA256;
        std::string browserContextSHA256;
        std::int64_t expiresAtEpochMS = 0;
    };

    std::int64_t nowMilliseconds() const;
    void prune(std::int64_t now);

    const std::shared_ptr<const Clock> clock_;
    std::mutex lock_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace corvane
