/*
 * Keeps one-time authorizations for writing a value back, in memory, keyed by the digest of the
 * proof. Registration stores digests of the payload and browser context beside the job id and
 * expiry; consumption takes the entry out and only then compares it with what the caller presents.
 * The two sides must therefore digest the same JSON for a match. Both drop expired entries first,
 * and the lock covers only the work on the map, not the hashing.
 */
#include "actuator/exact_use/ledgers.hpp"

#include <exception>

#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

// A duplicate registration, a missing entry and each mismatch end in this one error, so a caller
// cannot tell them apart.
[[noreturn]] void refuse() { throw exactUseError(CorvaneExactUseError::writebackNotAuthorized); }

// A digest taken before the lock, or the writer's error to report once the entry is spent.
struct DeferredDigest {
    std::string value;
    std::exception_ptr error;

    explicit DeferredDigest(const Json& subject) {
        try {
            value = useSHA256(subject);
        } catch (...) {
            error = std::current_exception();
        }
    }
    const std::string& get() const {
        if (error) std::rethrow_exception(error);
        return value;
    }
};

}  // namespace

UseWritebackAuthorizationLedger::UseWritebackAuthorizationLedger(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {}

std::int64_t UseWritebackAuthorizationLedger::nowMilliseconds() const {
    return clock_ ? clock_->wallMilliseconds() : currentClock().wallMilliseconds();
}

void UseWritebackAuthorizationLedger::prune(std::int64_t now) {
    // Expiry is exclusive: an entry expiring at 1000 survives at 999 and is gone at 1000, matching
    // the test in registerAuthorization.
    std::erase_if(entries_, [now](const auto& item) { return item.second.expiresAtEpochMS <= now; });
}

void UseWritebackAuthorizationLedger::registerAuthorization(const Json& proof, const Json& payload,
                                                            std::string_view jobID,
                                                            const std::optional<Json>& observedBrowserContext) {
    if (!memberOrNull(payload, "writeback_plan").is_object()) return;
    std::optional<std::int64_t> expiresAt = useInt(proof, "expires_at_epoch_ms");
    // Returns without an error; a later consume of this proof finds no entry and refuses.
    if (!expiresAt || nowMilliseconds() >= *expiresAt) return;
    std::string proofHash = useSHA256(proof);
    const Json& destinationContext = memberOrNull(payload, "destination_context");
    // With nothing observed, the payload's destination stands in, so the consumer must then
    // present a context equal to it.
    Json context = observedBrowserContext ? *observedBrowserContext
                   : destinationContext.is_object() ? destinationContext
                                                    : Json::object();
    // Kept as the consumer reads it back: trimmed.
    Entry entry{text::trimWhitespaceAndNewlines(jobID), useSHA256(payload), useSHA256(context), *expiresAt};

    std::lock_guard guard(lock_);
    prune(nowMilliseconds());
    if (entries_.contains(proofHash)) refuse();
    entries_.emplace(std::move(proofHash), std::move(entry));
}

void UseWritebackAuthorizationLedger::consume(const Json& proof, const Json& payload, std::string_view jobID,
                                              const Json& observedBrowserContext) {
    // Not deferred like the other two digests: without this key no entry can be found, so a
    // failure here spends nothing.
    std::string proofHash = useSHA256(proof);
    DeferredDigest payloadHash(payload);
    DeferredDigest contextHash(observedBrowserContext);
    std::int64_t now = nowMilliseconds();

    std::optional<Entry> entry;
    {
        std::lock_guard guard(lock_);
        prune(now);
        // From here the authorization is spent, whatever the checks below find.
        auto node = entries_.extract(proofHash);
        if (node) entry = std::move(node.mapped());
    }
    if (!entry) refuse();
    if (entry->jobID != jobID) refuse();
    if (entry->payloadSHA256 != payloadHash.get()) refuse();
    // The consumer names the browser context itself: no fallback to the payload's destination.
    if (entry->browserContextSHA256 != contextHash.get()) refuse();
}

}  // namespace corvane
