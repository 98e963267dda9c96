#include "actuator/foundation/lifecycle_store_internal.hpp"

#include <atomic>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>

#include "actuator/foundation/custody_marker.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store_pacing.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/foundation/support_file_lock.hpp"
#include "platform/bounded_cache.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/files/exclusive_file_lock.hpp"
#include "platform/paths/paths.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

// Digest texts are 64 characters; the high water checks their length only.
constexpr std::size_t kDigestTextLength = 64;

bool hasExactlyKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

bool isSignedState(const std::string& state) {
    return state == kRequesterLifecycleStateSetupPending || state == kRequesterLifecycleStateActive;
}

bool isNotFound(const CorvaneError& error) {
    return error.is(keychain::kOSStatusErrorDomain, keychain::errSecItemNotFound);
}

// The strict reader's refusal, for stored bytes that are not JSON at all.
Json parseStoredJSON(const Bytes& bytes) {
    auto parsed = readJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!parsed) throw requesterLifecycleAuthenticationError();
    return std::move(*parsed);
}

Json withoutMachineSignature(const Json& envelope) {
    Json unsigned_ = envelope;
    unsigned_.erase("machine_signature");
    return unsigned_;
}

// What an envelope's own bytes establish, whatever stands beside them: its shape, that its
// signature verifies under the key its payload names (and that key's fingerprint), its generation
// and its digest. Whether it is the current envelope is the high water's to say, every time.
// The payload is shared, never copied, between the memory below and the request that reads it: a
// request copies it once, when it hands the record to its caller.
struct VerifiedEnvelope {
    std::shared_ptr<const Json> payload;
    std::int64_t generation = 0;
    std::string envelopeSHA256;
};

// The envelopes verified so far, by the SHA-256 of their exact stored bytes: the verifying key and
// the signature are among those bytes, so a changed byte anywhere is a new entry, verified afresh.
// The current envelope and the one a store just replaced are all a process reads; what another
// process stores beyond that only pushes older entries out.
constexpr std::size_t kVerifiedEnvelopeCacheEntries = 4;

BoundedCache<crypto::Sha256Digest, VerifiedEnvelope>& verifiedEnvelopes() {
    // Never destroyed: pool threads may still load the record while the process exits.
    static auto* cache = new BoundedCache<crypto::Sha256Digest, VerifiedEnvelope>(kVerifiedEnvelopeCacheEntries);
    return *cache;
}

#ifdef CORVANE_TESTING
std::atomic<std::uint64_t> envelopeSignatureVerifications{0};
#endif

// The high water's verdict on an envelope: only the envelope it names is current, an older or a
// foreign one is refused.
void requireNamedByHighWater(std::int64_t generation, const std::string& envelopeSHA256,
                             const std::optional<Json>& highWater) {
    if (!highWater || intField(*highWater, "generation") != generation ||
        textField(*highWater, "record_sha256") != envelopeSHA256) {
        throw requesterLifecycleAuthenticationError();
    }
}

VerifiedEnvelope verifiedEnvelopeUnder(const Json& envelope, const std::optional<Json>& highWater);

// The digest of the envelope bytes read last, kept with the very object they were read into: the
// keychain hands out the same object for an unchanged item file and never changes one it handed
// out, and this memory holds it, so no other object can take its address. Bytes of another object
// are hashed afresh.
struct StoredEnvelopeDigest {
    std::mutex lock;
    std::shared_ptr<const SecretBytes> stored;
    crypto::Sha256Digest digest{};
};

crypto::Sha256Digest storedEnvelopeDigest(const std::shared_ptr<const SecretBytes>& stored) {
    // Never destroyed: pool threads may still load the record while the process exits.
    static auto* last = new StoredEnvelopeDigest;
    {
        std::lock_guard guard(last->lock);
        if (last->stored == stored) return last->digest;
    }
    const crypto::Sha256Digest digest = crypto::sha256(stored->bytes());
    std::lock_guard guard(last->lock);
    last->stored = stored;
    last->digest = digest;
    return digest;
}

// The payload of the envelope stored as these bytes, verified under the high water. An envelope
// whose bytes verified before answers from memory after the high water's check; any other is
// parsed and verified in full, and remembered once it verifies.
std::shared_ptr<const Json> verifiedStoredEnvelopeUnder(const std::shared_ptr<const SecretBytes>& stored,
                                                        const std::optional<Json>& highWater) {
    const crypto::Sha256Digest key = storedEnvelopeDigest(stored);
    if (std::optional<VerifiedEnvelope> known = verifiedEnvelopes().find(key)) {
        requireNamedByHighWater(known->generation, known->envelopeSHA256, highWater);
        return std::move(known->payload);
    }
    VerifiedEnvelope verified = verifiedEnvelopeUnder(parseStoredJSON(stored->bytes()), highWater);
    verifiedEnvelopes().insert(key, verified);
    return std::move(verified.payload);
}

template <typename Body>
auto withRequesterLifecycleWriteLock(Body body) {
    files::ExclusiveFileLock lock = applicationSupportFileLock(kRequesterLifecycleWriteLockFileName);
    if (!lock.held()) throw requesterLifecycleAuthenticationError();
    return body();
}

// Deletes the item; an absent one is no error, any other failure is thrown.
void deleteLifecycleItem(std::string_view keyReference, const LocalAuthenticationContextRef& authenticationContext) {
    OSStatus deleted = keychain::deleteItem(keychainQuery(keyReference, authenticationContext));
    if (deleted != keychain::errSecSuccess && deleted != keychain::errSecItemNotFound) {
        throw keychain::osStatusError(deleted);
    }
}

// The payload of the committed envelope a store left under kRequesterLifecycleNextKeyReference when
// it was cut off between its high water and its record: current exactly when the high water names
// it. None for anything else (no high water, no such item, one it does not name or that fails to
// verify), so the caller's own verdict on the record stands.
std::shared_ptr<const Json> committedNextPayloadUnder(const std::optional<Json>& highWater,
                                                      const LocalAuthenticationContextRef& authenticationContext) {
    if (!highWater || !secure_enclave::platformCustodyAvailable()) return nullptr;
    try {
        return verifiedStoredEnvelopeUnder(
            loadSharedKeyRepresentation(kRequesterLifecycleNextKeyReference, authenticationContext), highWater);
    } catch (const CorvaneError&) {
        return nullptr;
    }
}

// The same under the stored high water. Most loads that get here find no next item, and read no
// high water for it.
std::shared_ptr<const Json> committedNextPayload(const LocalAuthenticationContextRef& authenticationContext) {
    if (keychainItemPresenceStatus(kRequesterLifecycleNextKeyReference, authenticationContext) !=
        keychain::errSecSuccess) {
        return nullptr;
    }
    try {
        return committedNextPayloadUnder(requesterLifecycleHighWater(authenticationContext), authenticationContext);
    } catch (const CorvaneError&) {
        return nullptr;
    }
}

// Whether the record item holds the envelope the high water names (its digest alone is compared:
// the envelope's own checks are the load's). False for anything else: no item, no high water, bytes
// that do not open or are no JSON object.
bool recordNamedByHighWater(const std::optional<Json>& highWater,
                            const LocalAuthenticationContextRef& authenticationContext) {
    if (!highWater) return false;
    try {
        const Bytes stored = loadKeyRepresentation(requesterLifecycleKeyReference, authenticationContext);
        std::optional<Json> envelope =
            readJSON(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
        return envelope && envelope->is_object() &&
               requesterLifecycleEnvelopeHash(*envelope) == textField(*highWater, "record_sha256");
    } catch (const CorvaneError&) {
        return false;
    }
}

// Finishes whatever store a crash cut off, so that the store about to run starts from one record
// and the high water that names it (see storeSignedRecord for the order of a signed store's
// writes):
// - a committed envelope still waiting as the next item (the high water names it) becomes the
//   record, and the next item goes;
// - a next item the high water does not name was never committed, and goes; so does one that
//   does not open while the record item holds the envelope the high water names, and, before a
//   vacant store (`vacating`), any next item at all: that store makes nothing aside current;
// - a vacant record beside a high water is a vacant store cut off before its last step, which
//   removes the high water; this finishes it.
// A high water beside no record at all is left alone: no store leaves that, so it is an envelope
// removed, which the signed store refuses.
bool settleCutOffStore(const LocalAuthenticationContextRef& authenticationContext, bool vacating) {
    if (keychainItemPresenceStatus(kRequesterLifecycleNextKeyReference, authenticationContext) ==
        keychain::errSecSuccess) {
        if (vacating) {
            deleteLifecycleItem(kRequesterLifecycleNextKeyReference, authenticationContext);
            return true;
        }
        const std::optional<Json> highWater = requesterLifecycleHighWater(authenticationContext);
        Bytes next;
        try {
            next = loadKeyRepresentation(kRequesterLifecycleNextKeyReference, authenticationContext);
        } catch (const CorvaneError& error) {
            // A next item that does not open is removed only where it cannot be the committed
            // envelope. Any other read failure is thrown: a store that went on beside an envelope it
            // could not place might leave it current under a record written over the one it replaced.
            const bool damaged = error.is(keychain::kOSStatusErrorDomain, keychain::errSecDecode);
            if (!damaged || (highWater && !recordNamedByHighWater(highWater, authenticationContext))) throw;
            deleteLifecycleItem(kRequesterLifecycleNextKeyReference, authenticationContext);
            return true;
        }
        bool committed = false;
        if (highWater) {
            std::optional<Json> envelope =
                readJSON(std::string_view(reinterpret_cast<const char*>(next.data()), next.size()));
            committed = envelope && envelope->is_object() &&
                        intField(*envelope, "generation") == intField(*highWater, "generation") &&
                        requesterLifecycleEnvelopeHash(*envelope) == textField(*highWater, "record_sha256");
        }
        if (committed) storeKeychainData(next, requesterLifecycleKeyReference, authenticationContext);
        deleteLifecycleItem(kRequesterLifecycleNextKeyReference, authenticationContext);
        return true;
    }
    if (keychainItemPresenceStatus(requesterLifecycleHighWaterKeyReference, authenticationContext) !=
        keychain::errSecSuccess) {
        return false;
    }
    bool vacant = false;
    try {
        Json stored = parseStoredJSON(loadKeyRepresentation(requesterLifecycleKeyReference, authenticationContext));
        vacant = stored.is_object() && textField(stored, "state") == kRequesterLifecycleStateVacant;
    } catch (const CorvaneError&) {
        // No record, or one this store cannot read: left for the store itself to decide.
    }
    if (vacant) deleteLifecycleItem(requesterLifecycleHighWaterKeyReference, authenticationContext);
    return vacant;
}

// Removes a machine identity key that no record names: beside a vacant record or none at all (and
// no high water), which only a setup cut off between storing its new key and committing the record
// that names it leaves, since every store of a vacant record needs the key gone and the key is
// stored only under the locks held here (storeRequesterLifecycleRecordWithNewMachineKey). True when
// one went. A key beside a signed record, or beside a record that does not load, is custody and
// stays; so does any key when the record cannot be told. Run with both locks held, after
// settleCutOffStore.
bool removeUnnamedMachineIdentityKey() {
    if (keychainItemPresenceStatus(requesterMachineIdentityKeyReference, nullptr) != keychain::errSecSuccess) {
        return false;
    }
    bool named = true;
    try {
        const Json record = loadRequesterLifecycleRecordUnlocked(nullptr);
        named = textField(record, "state") != kRequesterLifecycleStateVacant;
    } catch (const CorvaneError& error) {
        // No record item: unnamed only without a high water (a high water alone is refused custody).
        named = !isNotFound(error) ||
                keychainItemPresenceStatus(requesterLifecycleHighWaterKeyReference, nullptr) != keychain::errSecItemNotFound;
    }
    if (named) return false;
    deleteLifecycleItem(requesterMachineIdentityKeyReference, nullptr);
    return true;
}

// The vacant record, then the high water removed: cut off between the two, the record is vacant
// already, and the next store removes the high water (settleCutOffStore).
// Refused, with nothing changed, while a machine identity key exists.
void storeVacantRecord(const Json& record, const LocalAuthenticationContextRef& authenticationContext) {
    // A vacant record never stands beside a machine identity key.
    if (keychainItemPresenceStatus(requesterMachineIdentityKeyReference, authenticationContext) !=
        keychain::errSecItemNotFound) {
        throw requesterLifecycleAuthenticationError();
    }
    settleCutOffStore(authenticationContext, true);
    storeKeychainData(canonicalJSONData(record), requesterLifecycleKeyReference, authenticationContext);
    deleteLifecycleItem(requesterLifecycleHighWaterKeyReference, authenticationContext);
    recordRequesterCustodyMarker();
}

// `committing`, when given, is set to the high water the store writes as its commit point just
// before that write: a caller whose store failed tells by it whether the failure may lie past it.
void storeSignedRecord(const Json& record, const std::string& state,
                       const std::optional<RequesterLifecycleWriteExpectation>& expecting,
                       std::optional<Json>* committing = nullptr) {
    if (!secure_enclave::platformCustodyAvailable()) throw requesterLifecycleAuthenticationError();
    if (!isSignedState(state)) throw requesterLifecycleAuthenticationError();

    std::optional<Json> previousEnvelope;
    try {
        Json stored = parseStoredJSON(loadKeyRepresentation(requesterLifecycleKeyReference, nullptr));
        if (stored.is_object() && textField(stored, "type") == kRequesterLifecycleEnvelopeType) {
            previousEnvelope = std::move(stored);
        }
    } catch (const CorvaneError&) {
        // No readable envelope: the high water decides below.
    }

    std::int64_t previousGeneration = 0;
    std::string previousDigest;
    if (previousEnvelope) {
        verifiedRequesterLifecycleEnvelope(*previousEnvelope, nullptr);
        previousGeneration = intField(*previousEnvelope, "generation").value_or(0);
        previousDigest = requesterLifecycleEnvelopeHash(*previousEnvelope);
    } else if (requesterLifecycleHighWater(nullptr)) {
        // A high water without its envelope: an interrupted store or a removed envelope.
        throw requesterLifecycleAuthenticationError();
    }

    if (expecting && (expecting->generation != previousGeneration || expecting->recordSHA256 != previousDigest)) {
        throw RequesterLifecycleWriteConflict();
    }
    if (previousGeneration == std::numeric_limits<std::int64_t>::max()) throw requesterLifecycleAuthenticationError();
    std::int64_t generation = previousGeneration + 1;

    Json envelope = signedRequesterLifecycleEnvelope(record, generation, previousDigest);
    Json highWater{
        {"type", kRequesterLifecycleHighWaterType},
        {"version", 1},
        {"generation", generation},
        {"record_sha256", requesterLifecycleEnvelopeHash(envelope)},
    };
    // Each write below replaces one item whole, but a crash can fall between two of them, so the
    // order makes every instant readable. The new envelope is written aside first; the high water
    // naming it is the commit point: before it the previous envelope is current, from it on the
    // envelope aside is (a load finds it there while the record still holds the previous one), and
    // the next store, or the next start, finishes what is left (settleCutOffStore).
    const Bytes envelopeBytes = canonicalJSONData(envelope);
    lifecycleStoreStepForTesting(state, "begun");
    storeKeychainData(envelopeBytes, kRequesterLifecycleNextKeyReference, nullptr);
    lifecycleStoreStepForTesting(state, "next_written");
    if (committing != nullptr) *committing = highWater;
    storeKeychainData(canonicalJSONData(highWater), requesterLifecycleHighWaterKeyReference, nullptr);
    lifecycleStoreStepForTesting(state, "high_water_written");
    storeKeychainData(envelopeBytes, requesterLifecycleKeyReference, nullptr);
    lifecycleStoreStepForTesting(state, "record_written");
    deleteLifecycleItem(kRequesterLifecycleNextKeyReference, nullptr);
    lifecycleStoreStepForTesting(state, "next_removed");
    recordRequesterCustodyMarker();
    lifecycleStoreStepForTesting(state, "marker_recorded");
}

// Whether the stored high water is `highWater` (its generation and digest): a store that wrote it
// is past its commit point, and the envelope it names is the current record. True also when the
// stored one cannot be read: what may be committed is left to the next store or start to settle.
bool highWaterStands(const Json& highWater) {
    try {
        const std::optional<Json> stored = requesterLifecycleHighWater(nullptr);
        return stored && intField(*stored, "generation") == intField(highWater, "generation") &&
               textField(*stored, "record_sha256") == textField(highWater, "record_sha256");
    } catch (...) {
        return true;
    }
}

// A load verifies the envelope's signature without the process lifecycle lock, then confirms
// under it that the high water is still the one verified against. When a store came between, it
// starts again; after this many changed attempts the load is done under the lock throughout, so a
// stream of stores can slow a load but never starve it. Two is enough for one store racing a load.
constexpr int kLifecycleLoadUnlockedAttempts = 3;

// The high water item's bytes as stored, none when it does not exist.
std::optional<Bytes> storedHighWaterBytes(const LocalAuthenticationContextRef& authenticationContext) {
    try {
        return loadKeyRepresentation(requesterLifecycleHighWaterKeyReference, authenticationContext);
    } catch (const CorvaneError& error) {
        if (isNotFound(error)) return std::nullopt;
        throw;
    }
}

struct VerifiedOutsideTheLock {
    std::shared_ptr<const Json> record;
    std::optional<Bytes> highWater;
};

// The payload of the stored envelope, verified against the high water read first, with that high
// water's bytes. None for anything but a signed record that verifies (a vacant record, a refusal,
// a store caught halfway): the locked load decides those as it always did.
std::optional<VerifiedOutsideTheLock> verifiedOutsideTheLock(const LocalAuthenticationContextRef& authenticationContext) {
    try {
        // The high water first: a store writes it before its envelope, so an envelope read after
        // it is at least as new, and a mismatch is refused (then decided under the lock).
        std::optional<Bytes> highWaterBytes = storedHighWaterBytes(authenticationContext);
        if (!highWaterBytes) return std::nullopt;
        const std::shared_ptr<const SecretBytes> stored =
            loadSharedKeyRepresentation(requesterLifecycleKeyReference, authenticationContext);
        if (!secure_enclave::platformCustodyAvailable()) return std::nullopt;
        // A vacant record is no envelope and is refused here, then decided under the lock.
        std::shared_ptr<const Json> payload =
            verifiedStoredEnvelopeUnder(stored, requesterLifecycleHighWaterFrom(*highWaterBytes));
        return VerifiedOutsideTheLock{std::move(payload), std::move(highWaterBytes)};
    } catch (const CorvaneError&) {
        return std::nullopt;
    }
}

void afterVerificationOutsideTheLock();

// A signed record verified outside the lock and confirmed under it as still the stored one; none
// when the locked load must decide.
std::optional<VerifiedOutsideTheLock> confirmedOutsideTheLock(const LocalAuthenticationContextRef& authenticationContext) {
    for (int attempt = 0; attempt < kLifecycleLoadUnlockedAttempts; ++attempt) {
        std::optional<VerifiedOutsideTheLock> verified = verifiedOutsideTheLock(authenticationContext);
        if (!verified) return std::nullopt;
        afterVerificationOutsideTheLock();
        std::lock_guard processLock(requesterLifecycleLock());
        // Every store in this process holds the lock throughout and leaves a high water of its own
        // (generations only rise, and each names its envelope by digest), so an unchanged high
        // water proves that the envelope verified is the current one.
        // Read straight from the store: these bytes are only compared, never handed on, so the
        // custody guard the verified reading passed needs no second run.
        Bytes current;
        const OSStatus status = keychain::copyItemData(
            keychainQuery(requesterLifecycleHighWaterKeyReference, authenticationContext), current);
        if (status == keychain::errSecSuccess && verified->highWater == current) return verified;
        if (status != keychain::errSecSuccess && status != keychain::errSecItemNotFound) return std::nullopt;
    }
    return std::nullopt;
}

// The reading of the request this thread is in (see RequesterLifecycleRequestScope).
struct RequestReading {
    int depth = 0;
    std::optional<VerifiedOutsideTheLock> reading;
    // The machine identity key's stored representation, read once under the reading above and
    // dropped (wiped) with it.
    std::optional<Bytes> machineKey;

    void drop() {
        reading.reset();
        if (machineKey) secureWipe(*machineKey);
        machineKey.reset();
    }
};
thread_local RequestReading requestReading;

// A confirmed reading, from the request's own when it has one; none when the locked load must
// decide. Only loads without an authentication context share a request's reading.
std::optional<VerifiedOutsideTheLock> confirmedReading(const LocalAuthenticationContextRef& authenticationContext) {
    const bool shared = !authenticationContext && requestReading.depth > 0;
    if (shared && requestReading.reading) return requestReading.reading;
    std::optional<VerifiedOutsideTheLock> confirmed = confirmedOutsideTheLock(authenticationContext);
    if (shared && confirmed) requestReading.reading = confirmed;
    return confirmed;
}

#ifdef CORVANE_TESTING
std::mutex verificationHookLock;
std::function<void()> verificationHook;
#endif

// Between the verification and its confirmation: a test's store, in a test build only.
void afterVerificationOutsideTheLock() {
#ifdef CORVANE_TESTING
    std::function<void()> hook;
    {
        std::lock_guard guard(verificationHookLock);
        hook = verificationHook;
    }
    if (hook) hook();
#endif
}

}  // namespace

std::string requesterLifecycleWriteLockPath() {
    return paths::joinPath(paths::applicationSupportDirectory(), std::string(kRequesterLifecycleWriteLockFileName));
}

std::string requesterLifecycleEnvelopeHash(const Json& envelope) { return sha256Hex(canonicalJSONData(envelope)); }

std::optional<Json> requesterLifecycleHighWater(const LocalAuthenticationContextRef& authenticationContext) {
    Bytes stored;
    try {
        stored = loadKeyRepresentation(requesterLifecycleHighWaterKeyReference, authenticationContext);
    } catch (const CorvaneError& error) {
        if (isNotFound(error)) return std::nullopt;
        throw;
    }
    return requesterLifecycleHighWaterFrom(stored);
}

namespace {

// The high waters found well formed so far, by their exact bytes (about a hundred): every load reads
// the stored high water, and only bytes never checked before are parsed and checked again. The
// current one and the one a store just replaced are all a process reads; more only push older ones
// out.
constexpr std::size_t kCheckedHighWaterEntries = 4;

BoundedCache<Bytes, Json>& checkedHighWaters() {
    // Never destroyed: pool threads may still load the record while the process exits.
    static auto* cache = new BoundedCache<Bytes, Json>(kCheckedHighWaterEntries);
    return *cache;
}

}  // namespace

Json requesterLifecycleHighWaterFrom(const Bytes& stored) {
    if (std::optional<Json> known = checkedHighWaters().find(stored)) return std::move(*known);
    Json highWater = parseStoredJSON(stored);
    if (!hasExactlyKeys(highWater, {"type", "version", "generation", "record_sha256"}) ||
        textField(highWater, "type") != kRequesterLifecycleHighWaterType || intField(highWater, "version") != 1 ||
        intField(highWater, "generation").value_or(0) <= 0 ||
        text::graphemeCount(textField(highWater, "record_sha256")) != kDigestTextLength) {
        throw requesterLifecycleAuthenticationError();
    }
    checkedHighWaters().insert(stored, highWater);
    return highWater;
}

Json signedRequesterLifecycleEnvelope(const Json& record, std::int64_t generation,
                                      const std::string& previousRecordSHA256) {
    auto key = secure_enclave::MlDsa65EnclaveKey::restore(
        loadKeyRepresentation(requesterMachineIdentityKeyReference, nullptr));
    std::string fingerprint = sha256Hex(key.publicKey());
    // The record must name the key that signs it.
    if (!isStandardBase64Of(textFieldView(record, "machine_identity_public_key"), key.publicKey())) {
        throw requesterLifecycleAuthenticationError();
    }
    Json envelope{
        {"type", kRequesterLifecycleEnvelopeType},
        {"version", 1},
        {"purpose", kRequesterLifecycleEnvelopePurpose},
        {"generation", generation},
        {"previous_record_sha256", previousRecordSHA256},
        {"machine_key_fingerprint", fingerprint},
        {"payload", record},
    };
    Bytes signature = key.sign(canonicalJSONData(envelope));
    envelope["machine_signature"] = Json{
        {"key_algorithm", kRequesterMachineSignatureAlgorithm},
        {"key_fingerprint", fingerprint},
        {"signature", standardBase64Encode(signature)},
    };
    return envelope;
}

Json verifiedRequesterLifecycleEnvelope(const Json& envelope, const LocalAuthenticationContextRef& authenticationContext) {
    return verifiedRequesterLifecycleEnvelopeUnder(envelope, requesterLifecycleHighWater(authenticationContext));
}

Json verifiedRequesterLifecycleEnvelopeUnder(const Json& envelope, const std::optional<Json>& highWater) {
    return *verifiedEnvelopeUnder(envelope, highWater).payload;
}

namespace {

VerifiedEnvelope verifiedEnvelopeUnder(const Json& envelope, const std::optional<Json>& highWater) {
    if (!hasExactlyKeys(envelope, {"type", "version", "purpose", "generation", "previous_record_sha256",
                                   "machine_key_fingerprint", "payload", "machine_signature"})) {
        throw requesterLifecycleAuthenticationError();
    }
    if (textField(envelope, "type") != kRequesterLifecycleEnvelopeType || intField(envelope, "version") != 1 ||
        textField(envelope, "purpose") != kRequesterLifecycleEnvelopePurpose) {
        throw requesterLifecycleAuthenticationError();
    }
    std::int64_t generation = intField(envelope, "generation").value_or(0);
    if (generation <= 0) throw requesterLifecycleAuthenticationError();
    const Json& payload = envelope.at("payload");
    if (!payload.is_object() || !isSignedState(textField(payload, "state"))) throw requesterLifecycleAuthenticationError();

    std::string fingerprint = textField(envelope, "machine_key_fingerprint");
    auto publicKey = standardBase64Decode(textField(payload, "machine_identity_public_key"));
    if (!publicKey || sha256Hex(*publicKey) != fingerprint) throw requesterLifecycleAuthenticationError();

    const Json& machineSignature = envelope.at("machine_signature");
    if (!hasExactlyKeys(machineSignature, {"key_algorithm", "key_fingerprint", "signature"}) ||
        textField(machineSignature, "key_algorithm") != kRequesterMachineSignatureAlgorithm ||
        textField(machineSignature, "key_fingerprint") != fingerprint) {
        throw requesterLifecycleAuthenticationError();
    }
    auto signature = standardBase64Decode(textField(machineSignature, "signature"));
    if (!signature) throw requesterLifecycleAuthenticationError();

    // Only the envelope the high water names is current: an older or foreign one is refused here,
    // before its signature is looked at.
    std::string envelopeSHA256 = requesterLifecycleEnvelopeHash(envelope);
    requireNamedByHighWater(generation, envelopeSHA256, highWater);

#ifdef CORVANE_TESTING
    ++envelopeSignatureVerifications;
#endif
    if (!crypto::mlDsa65Verify(*publicKey, canonicalJSONData(withoutMachineSignature(envelope)), *signature)) {
        throw requesterLifecycleAuthenticationError();
    }
    return VerifiedEnvelope{std::make_shared<const Json>(payload), generation, std::move(envelopeSHA256)};
}

}  // namespace

Json loadRequesterLifecycleRecordUnlocked(const LocalAuthenticationContextRef& authenticationContext) {
    // Wherever a signed store was cut off after its commit, the envelope the high water names waits
    // as the next item: the record the store left behind (none, vacant, or the previous envelope)
    // is not the current one then.
    std::shared_ptr<const SecretBytes> bytes;
    try {
        bytes = loadSharedKeyRepresentation(requesterLifecycleKeyReference, authenticationContext);
    } catch (const CorvaneError& error) {
        if (!isNotFound(error)) throw;
        if (std::shared_ptr<const Json> committed = committedNextPayload(authenticationContext)) return *committed;
        throw;
    }
    Json stored = parseStoredJSON(bytes->bytes());
    if (!stored.is_object()) throw requesterLifecycleAuthenticationError();
    // An envelope has no top-level state; a vacant record is stored as it is.
    if (textField(stored, "state") == kRequesterLifecycleStateVacant) {
        if (std::shared_ptr<const Json> committed = committedNextPayload(authenticationContext)) return *committed;
        return stored;
    }
    if (!secure_enclave::platformCustodyAvailable()) throw requesterLifecycleAuthenticationError();
    const std::optional<Json> highWater = requesterLifecycleHighWater(authenticationContext);
    try {
        return *verifiedStoredEnvelopeUnder(bytes, highWater);
    } catch (const CorvaneError&) {
        if (std::shared_ptr<const Json> committed = committedNextPayloadUnder(highWater, authenticationContext)) {
            return *committed;
        }
        throw;
    }
}

void storeRequesterLifecycleRecordLocked(const Json& record, const LocalAuthenticationContextRef& authenticationContext,
                                         const std::optional<RequesterLifecycleWriteExpectation>& expecting) {
    requestReading.drop();
    std::string state = textField(record, "state");
    if (state == kRequesterLifecycleStateVacant) {
        storeVacantRecord(record, authenticationContext);
    } else {
        settleCutOffStore(authenticationContext, false);
        storeSignedRecord(record, state, expecting);
    }
}

void storeRequesterLifecycleRecordAtomically(const Json& record, const LocalAuthenticationContextRef& authenticationContext,
                                             const std::optional<RequesterLifecycleWriteExpectation>& expecting) {
    std::lock_guard processLock(requesterLifecycleLock());
    withRequesterLifecycleWriteLock([&] { storeRequesterLifecycleRecordLocked(record, authenticationContext, expecting); });
}

void storeRequesterLifecycleRecordWithNewMachineKey(const Json& record, const Bytes& keyRepresentation) {
    std::lock_guard processLock(requesterLifecycleLock());
    withRequesterLifecycleWriteLock([&] {
        requestReading.drop();
        const std::string state = textField(record, "state");
        if (state == kRequesterLifecycleStateVacant) throw requesterLifecycleAuthenticationError();
        settleCutOffStore(nullptr, false);
        removeUnnamedMachineIdentityKey();
        // Add-only: a key that a record names stays, and this store writes nothing.
        storeKeyRepresentation(keyRepresentation, requesterMachineIdentityKeyReference);
        std::optional<Json> committing;
        try {
            storeSignedRecord(record, state, std::nullopt, &committing);
        } catch (...) {
            // Past the commit point (the high water names the new envelope; the record's own write
            // or the removal of the envelope aside failed) the setup stands, signed by this key:
            // the next store or start finishes it (settleCutOffStore), and needs the key.
            if (!committing || !highWaterStands(*committing)) {
                try {
                    deleteLifecycleItem(requesterMachineIdentityKeyReference, nullptr);
                } catch (...) {
                    // Left for the next store or start, which removes a key no record names.
                }
            }
            throw;
        }
    });
}

RequesterLifecycleStoreRecovery settleRequesterLifecycleStore(bool otherCustodyPresent) {
    std::lock_guard processLock(requesterLifecycleLock());
    return withRequesterLifecycleWriteLock([otherCustodyPresent] {
        requestReading.drop();
        RequesterLifecycleStoreRecovery recovery;
        recovery.cutOffStoreFinished = settleCutOffStore(nullptr, false);
        recovery.unnamedMachineKeyRemoved = removeUnnamedMachineIdentityKey();
        recovery.markerWritesRemoved = removeLeftoverCustodyMarkerWrites();
        // The marker is a finished store's last step; a store cut off before it, whatever it had
        // left aside, leaves custody without one, open to any build of the same identifier.
        const bool custodyPresent =
            otherCustodyPresent ||
            keychainItemPresenceStatus(requesterLifecycleKeyReference, nullptr) == keychain::errSecSuccess ||
            keychainItemPresenceStatus(requesterLifecycleHighWaterKeyReference, nullptr) == keychain::errSecSuccess ||
            keychainItemPresenceStatus(requesterMachineIdentityKeyReference, nullptr) == keychain::errSecSuccess;
        if (recovery.cutOffStoreFinished || (custodyPresent && !requesterCustodyMarkerPresent())) {
            recordRequesterCustodyMarker();
            recovery.markerRecorded = requesterCustodyMarkerPresent();
        }
        return recovery;
    });
}

RequesterLifecycleRequestScope::RequesterLifecycleRequestScope() { ++requestReading.depth; }

RequesterLifecycleRequestScope::~RequesterLifecycleRequestScope() {
    if (--requestReading.depth == 0) requestReading.drop();
}

Bytes requesterMachineIdentityKeyRepresentation() {
    // Shared only beside a reading the request holds, so the key read is of the same request.
    const bool shared = requestReading.depth > 0 && requestReading.reading;
    if (shared && requestReading.machineKey) return *requestReading.machineKey;
    Bytes representation = loadKeyRepresentation(requesterMachineIdentityKeyReference, nullptr);
    if (shared) requestReading.machineKey = representation;
    return representation;
}

std::shared_ptr<const Json> loadSharedRequesterLifecycleRecord(const LocalAuthenticationContextRef& authenticationContext) {
    if (auto confirmed = confirmedReading(authenticationContext)) return std::move(confirmed->record);
    // A vacant record, a refusal, or a record that kept changing: read and checked under the lock.
    std::lock_guard processLock(requesterLifecycleLock());
    return std::make_shared<const Json>(loadRequesterLifecycleRecordUnlocked(authenticationContext));
}

Json loadRequesterLifecycleRecord(const LocalAuthenticationContextRef& authenticationContext) {
    return *loadSharedRequesterLifecycleRecord(authenticationContext);
}

std::optional<Json> loadRequesterLifecycleRecordIfPresent(const LocalAuthenticationContextRef& authenticationContext) {
    try {
        return loadRequesterLifecycleRecord(authenticationContext);
    } catch (const CorvaneError& error) {
        if (isNotFound(error)) return std::nullopt;
        throw;
    }
}

RequesterLifecycleRecordReading loadRequesterLifecycleRecordWithWriteExpectation() {
    std::lock_guard processLock(requesterLifecycleLock());
    return withRequesterLifecycleWriteLock([] {
        RequesterLifecycleRecordReading reading{loadRequesterLifecycleRecordUnlocked(nullptr), std::nullopt};
        try {
            reading.expectation = requesterLifecycleWriteExpectation();
        } catch (const CorvaneError&) {
            // No usable high water: the caller cannot store conditionally.
        }
        return reading;
    });
}

Json updateRequesterLifecycleRecordAtomically(const std::function<bool(Json&)>& change) {
    std::lock_guard processLock(requesterLifecycleLock());
    return withRequesterLifecycleWriteLock([&] {
        Json record = loadRequesterLifecycleRecordUnlocked(nullptr);
        if (change(record)) storeRequesterLifecycleRecordLocked(record, nullptr, std::nullopt);
        return record;
    });
}

RequesterLifecycleAuthorityBinding requesterLifecycleAuthorityBinding() {
    std::optional<Json> highWater;
    if (auto confirmed = confirmedReading(nullptr)) {
        if (textField(*confirmed->record, "state") != kRequesterLifecycleStateActive) throw requesterLifecycleAuthenticationError();
        highWater = requesterLifecycleHighWaterFrom(*confirmed->highWater);
    } else {
        std::lock_guard processLock(requesterLifecycleLock());
        Json record = loadRequesterLifecycleRecordUnlocked(nullptr);
        if (textField(record, "state") != kRequesterLifecycleStateActive) throw requesterLifecycleAuthenticationError();
        highWater = requesterLifecycleHighWater(nullptr);
    }
    if (!highWater) throw requesterLifecycleAuthenticationError();
    return RequesterLifecycleAuthorityBinding{intField(*highWater, "generation").value_or(0),
                                              textField(*highWater, "record_sha256")};
}

RequesterLifecycleWriteExpectation requesterLifecycleWriteExpectation() {
    std::optional<Json> highWater = requesterLifecycleHighWater(nullptr);
    if (!highWater) throw RequesterLifecycleWriteConflict();
    auto generation = intField(*highWater, "generation");
    std::string digest = textField(*highWater, "record_sha256");
    if (!generation || text::graphemeCount(digest) != kDigestTextLength) throw RequesterLifecycleWriteConflict();
    return RequesterLifecycleWriteExpectation{*generation, digest};
}

#ifdef CORVANE_TESTING
std::uint64_t lifecycleEnvelopeSignatureVerificationsForTesting() { return envelopeSignatureVerifications.load(); }

void setLifecycleVerificationHookForTesting(std::function<void()> hook) {
    std::lock_guard guard(verificationHookLock);
    verificationHook = std::move(hook);
}
#endif

}  // namespace corvane
