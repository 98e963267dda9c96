/*
 * Installs an approved profile into the active lifecycle record on behalf of an observed peer.
 * Each attempt notes the write expectation, verifies the authorization against the current record
 * and stores the result, starting over if another writer came first. A lock-protected map shared
 * by the whole process remembers installed authorizations until they expire, which adds to the
 * replay check made against the listed profiles.
 */
#include "actuator/core_channel/profile_installation.hpp"

#include <optional>

#include "actuator/core_channel/caller_chain.hpp"
#include "actuator/core_channel/profile_authorization.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "platform/clock/clock.hpp"

namespace corvane {

namespace {

std::int64_t nowMillis() { return currentClock().wallMilliseconds(); }

}  // namespace

InstalledAuthorizationKey installedAuthorizationKey(const Json& profile) {
    return InstalledAuthorizationKey{textField(profile, "authorization_nonce"), textField(profile, "operation_hash")};
}

// Not a pure lookup: expired entries are removed first, under the same lock.
bool RequesterInstalledAuthorizations::contains(const InstalledAuthorizationKey& key, std::int64_t now) {
    std::lock_guard guard(lock_);
    dropExpired(now);
    return expiries_.contains(key);
}

void RequesterInstalledAuthorizations::insert(const InstalledAuthorizationKey& key, std::int64_t expiresAtMillis,
                                              std::int64_t now) {
    std::lock_guard guard(lock_);
    dropExpired(now);
    // An expiry of now or earlier is not stored.
    if (expiresAtMillis > now) expiries_[key] = expiresAtMillis;
}

// The caller must hold lock_. An entry expiring exactly now goes, which matches the time window
// check that refuses such an authorization by itself.
void RequesterInstalledAuthorizations::dropExpired(std::int64_t now) {
    std::erase_if(expiries_, [now](const auto& entry) { return entry.second <= now; });
}

RequesterInstalledAuthorizations& requesterInstalledAuthorizations() {
    static RequesterInstalledAuthorizations installed;
    return installed;
}

RequesterProfileEnrollment verifyRequesterProfileEnrollment(const Json& authorization, const PeerIdentity& peer) {
    Json lifecycle = activeRequesterLifecycle();
    const Json& callerGuard = memberOrNull(authorization, "caller_guard");
    if (!callerGuard.is_object()) throw requesterLifecycleAuthenticationError();
    std::optional<Json> observed =
        observedCallerGuard(peer, textField(authorization, "client_profile_id"), callerGuard, true);
    if (!observed) throw requesterLifecycleAuthenticationError();
    // One reading serves both the time window and the replay lookup, so the two cannot disagree
    // about expiry.
    const std::int64_t now = nowMillis();
    auto [updated, profile] = lifecycleInstallingApprovedRequesterProfile(authorization, lifecycle, *observed, now);
    // The record alone can forget: after authorization A for a profile is replaced by B, the list
    // no longer holds A's nonce, but this map does until A expires.
    if (requesterInstalledAuthorizations().contains(installedAuthorizationKey(profile), now)) {
        throw requesterLifecycleAuthenticationError();
    }
    return RequesterProfileEnrollment{std::move(updated), std::move(profile)};
}

Json installApprovedRequesterProfile(const Json& authorization, const PeerIdentity& peer) {
    // A retry reads and verifies everything afresh, so an authorization that expired meanwhile is
    // refused.
    for (int attempt = 1;; ++attempt) {
        // The expectation is read before the record: a write in between makes the store conflict
        // instead of letting this install overwrite it.
        RequesterLifecycleWriteExpectation expectation;
        try {
            expectation = requesterLifecycleWriteExpectation();
        } catch (const RequesterLifecycleWriteConflict&) {
            // No signed record at all: nothing active to install into.
            throw requesterLifecycleAuthenticationError();
        }
        RequesterProfileEnrollment enrollment = verifyRequesterProfileEnrollment(authorization, peer);
        try {
            storeRequesterLifecycleRecordAtomically(enrollment.updatedLifecycle, nullptr, expectation);
        } catch (const RequesterLifecycleWriteConflict&) {
            // Attempts count from 1, so the constant is the number of stores tried before the
            // conflict reaches the caller.
            if (attempt >= kRequesterProfileInstallAttempts) throw;
            continue;
        }
        // Remembered only after the store succeeded; otherwise a conflict would make the next
        // attempt refuse its own authorization as a replay.
        requesterInstalledAuthorizations().insert(installedAuthorizationKey(enrollment.profile),
                                                  intField(authorization, "expires_at_epoch_ms").value_or(0), nowMillis());
        return std::move(enrollment.profile);
    }
}

}  // namespace corvane
