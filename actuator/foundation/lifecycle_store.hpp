#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "actuator/foundation/custody_marker.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "platform/corvane_error.hpp"
#include "platform/json/json.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

inline constexpr std::string_view kRequesterLifecycleEnvelopeType = "corvane.requester_lifecycle_envelope.v1";
inline constexpr std::string_view kRequesterLifecycleEnvelopePurpose = "requester_profile_authority";
inline constexpr std::string_view kRequesterLifecycleHighWaterType = "corvane.requester_lifecycle_high_water.v1";
inline constexpr std::string_view kRequesterMachineSignatureAlgorithm = "ml_dsa_65_secure_enclave";
inline constexpr std::string_view kRequesterLifecycleWriteLockFileName = ".requester-lifecycle-write.lock";
// Where a signed store puts its new envelope before the high water commits it, and where a load
// finds it when a crash cut the store off after that commit (see the store's order of writes).
inline constexpr std::string_view kRequesterLifecycleNextKeyReference =
    "app.corvane.requester.secure-enclave.lifecycle-next.v1";

// The high water a caller saw before it built the record it now stores.
struct RequesterLifecycleWriteExpectation {
    std::int64_t generation = 0;
    std::string recordSHA256;
};

// A conditional store found another generation or digest than expected: the record changed after
// the caller read it.
class RequesterLifecycleWriteConflict : public CorvaneError {
public:
    static constexpr const char* kDomain = "CorvaneRequesterLifecycleWriteConflict";
    // The one code of the domain.
    static constexpr std::int64_t kChangedSinceRead = 1;
    RequesterLifecycleWriteConflict()
        : CorvaneError(kDomain, kChangedSinceRead, "requester lifecycle record changed since it was read") {}
};

// Stores the record: a vacant record as plain JSON (and the high water deleted), a "setup_pending"
// or "active" record inside a new envelope signed by the machine identity key, chained onto the
// current one, with its high water. Takes the process lifecycle lock, then the file lock.
void storeRequesterLifecycleRecordAtomically(const Json& record,
                                             const LocalAuthenticationContextRef& authenticationContext = nullptr,
                                             const std::optional<RequesterLifecycleWriteExpectation>& expecting = std::nullopt);

// Stores the first signed record of a setup together with the new machine identity key it names,
// under both locks throughout, so that no other store or start falls between the key and the
// record's commit. A key that no record names (beside a vacant record or none: a setup cut off
// between the two) is removed first; a key that a record names stays, and the store is refused
// with the generic lifecycle error. A key this call stored whose record then failed before its
// commit point (the high water naming the new envelope) goes again before the locks are let go:
// under them no other store can have put another key in its place, so only this call's own key is
// removed, and none is left that no record names (a removal that fails leaves it to the next store
// or start, as a cut-off setup's). A failure past the commit point keeps the key: the high water
// names the envelope it signed, and the next store or start finishes that setup with it. Errors of
// the store pass through.
void storeRequesterLifecycleRecordWithNewMachineKey(const Json& record, const Bytes& keyRepresentation);

// What a start found of custody writes that a crash cut off, and mended.
struct RequesterLifecycleStoreRecovery {
    // A store cut off after its commit (an envelope still aside), or a vacant store before its
    // last step, was finished; or an envelope aside that was never committed was removed.
    bool cutOffStoreFinished = false;
    // A machine identity key that no record names (a setup cut off before its first record) was
    // removed, so that the next setup can store its own.
    bool unnamedMachineKeyRemoved = false;
    // Temporary files of marker writes cut off, removed.
    std::size_t markerWritesRemoved = 0;
    // The custody marker was recorded, for custody that had none (or the store just finished).
    bool markerRecorded = false;
};

// Finishes a store that a crash cut off (an envelope committed but still aside, a vacant store
// that had not yet removed its high water), so the items stand as every whole store leaves them;
// removes a machine identity key that no record names; and records the custody marker for a store
// finished here, or for custody (the lifecycle items, the key, or `otherCustodyPresent`) that has
// no marker. Loads read through such a store already, and every store finishes one before it
// writes; the service's start calls this so that nothing waits for the next store. Takes the
// process lifecycle lock, then the file lock; throws what the keychain throws.
RequesterLifecycleStoreRecovery settleRequesterLifecycleStore(bool otherCustodyPresent = false);

// The current record: the vacant record, or the payload of the verified envelope. Takes the
// process lifecycle lock.
Json loadRequesterLifecycleRecord(const LocalAuthenticationContextRef& authenticationContext = nullptr);
// The same load, the record shared instead of copied (a verified payload is shared with the
// process's memory of verified envelopes), for a reader that only looks at it.
std::shared_ptr<const Json> loadSharedRequesterLifecycleRecord(
    const LocalAuthenticationContextRef& authenticationContext = nullptr);
// Like the load, but none when the lifecycle item does not exist.
std::optional<Json> loadRequesterLifecycleRecordIfPresent(const LocalAuthenticationContextRef& authenticationContext = nullptr);

// Which version of the active record, with its approved profiles, is current: the generation and
// record digest of its high water. Grants and machine proofs carry it to be compared later.
struct RequesterLifecycleAuthorityBinding {
    std::int64_t profileStoreGeneration = 0;
    std::string profileStoreSHA256;
    bool operator==(const RequesterLifecycleAuthorityBinding&) const = default;
};

// The binding of the active record's high water. Takes the process lifecycle lock.
RequesterLifecycleAuthorityBinding requesterLifecycleAuthorityBinding();

// The current high water as an expectation; RequesterLifecycleWriteConflict without a usable one.
// Takes no lock: the store compares it under both locks.
RequesterLifecycleWriteExpectation requesterLifecycleWriteExpectation();

// The current record and the high water it stands under, read together under the process
// lifecycle lock and the write lock, so that no store falls between the two reads. The expectation
// is none when no usable high water exists (a vacant record has none); a record that does not load
// throws as the load does.
struct RequesterLifecycleRecordReading {
    Json record;
    std::optional<RequesterLifecycleWriteExpectation> expectation;
};
RequesterLifecycleRecordReading loadRequesterLifecycleRecordWithWriteExpectation();

// One request's view of the record. For the scope's life, the loads on this thread that pass no
// authentication context (and the authority binding) answer the record the first of them read and
// verified, with its high water: one load per request, still a fresh one for every request. A
// store on this thread drops the reading, so the request's next load reads again; a nested scope
// shares the outer one's reading. Only for a request that does not wait (on a browser, a child
// process or a person): checks made after such a wait must see what changed meanwhile.
class RequesterLifecycleRequestScope {
public:
    RequesterLifecycleRequestScope();
    ~RequesterLifecycleRequestScope();
    RequesterLifecycleRequestScope(const RequesterLifecycleRequestScope&) = delete;
    RequesterLifecycleRequestScope& operator=(const RequesterLifecycleRequestScope&) = delete;

private:
    // The enclave's device key file, likewise checked and read once for the request.
    secure_enclave::DeviceKeyReadingScope deviceKey_;
    // The keychain's directories, likewise examined once for the request.
    keychain::KeychainDirectoryScope keychainDirectory_;
    // The custody guard before the record's keychain reads, likewise decided once for the request.
    CustodyVerdictScope custodyVerdict_;
};

// The machine identity key's stored representation (custody's one key), read through the custody
// guard. Within a request scope that holds a reading of the record, the first read is shared by the
// request's later ones and wiped when the reading is dropped; otherwise read afresh each time.
Bytes requesterMachineIdentityKeyRepresentation();

// Reads the current record and, when `change` returns true, stores what it made of it, under both
// locks throughout, so that no other store falls between the read and the write. Returns the record
// as it stands afterwards. Errors of the load, of `change` and of the store pass through; nothing is
// stored then.
Json updateRequesterLifecycleRecordAtomically(const std::function<bool(Json&)>& change);

}  // namespace corvane
