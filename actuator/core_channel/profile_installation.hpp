#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "actuator/core_channel/peer_identity.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// Installing an approved requester profile from the core's enrollment authorization for the peer
// that asked, into the active lifecycle record.

// How many times an install reads, verifies and stores again after another writer changed the
// record in between. Writers of the record are a handful of rare operations, so a few attempts
// always suffice unless something rewrites the record continuously, which is then refused.
inline constexpr int kRequesterProfileInstallAttempts = 4;

// What the authorizer signed, as far as a replay is concerned: the authorization's nonce with the
// hash of the operation it approves, both trimmed. The digest of the authorization as received
// would not do: the signature text is trimmed before it is decoded, and ECDSA accepts (r, n-s) as
// well as (r, s), so one signed authorization has many spellings.
struct InstalledAuthorizationKey {
    std::string nonce;
    std::string operationHash;
    auto operator<=>(const InstalledAuthorizationKey&) const = default;
};

// The key of an approved profile record made from an authorization.
InstalledAuthorizationKey installedAuthorizationKey(const Json& profile);

// The authorizations this process installed, each until it expires. A newer authorization for
// the same profile removes the older entry from the lifecycle record, so only this set refuses the
// older one replayed within its hour.
// Thread contract: one lock guards the map; every method may be called from any thread.
class RequesterInstalledAuthorizations {
public:
    bool contains(const InstalledAuthorizationKey& key, std::int64_t nowMillis);
    // Remembers the key until `expiresAtMillis`; entries whose time has passed are dropped, so the
    // set holds at most the authorizations of the last hour.
    void insert(const InstalledAuthorizationKey& key, std::int64_t expiresAtMillis, std::int64_t nowMillis);

private:
    void dropExpired(std::int64_t nowMillis);
    std::mutex lock_;
    std::map<InstalledAuthorizationKey, std::int64_t> expiries_;
};

// The process-wide set.
RequesterInstalledAuthorizations& requesterInstalledAuthorizations();

// What a verified enrollment authorization installs: the active lifecycle record with the approved
// profile in place, and that profile record.
struct RequesterProfileEnrollment {
    Json updatedLifecycle;
    Json profile;
};

// Verifies the authorization for the peer against the active record (the authorized guard names
// the bridge hops that may be passed over; one enrollment hop is allowed) and answers what it would
// install. Nothing is stored. Throws the generic lifecycle error on every refusal, a replay of an
// authorization this process installed included.
RequesterProfileEnrollment verifyRequesterProfileEnrollment(const Json& authorization, const PeerIdentity& peer);

// Verifies and stores the updated record with the write expectation of the record it read; when
// another write came in between, reads, verifies and stores again, at most
// kRequesterProfileInstallAttempts times, so a concurrent change is never overwritten. Answers the
// installed profile; after the last conflict the conflict error is thrown.
Json installApprovedRequesterProfile(const Json& authorization, const PeerIdentity& peer);

}  // namespace corvane
