#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/lifecycle_store_internal.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownCorvaneError;
using keychain::errSecIO;
using keychain::errSecItemNotFound;
using keychain::KeychainOperation;

// How many processes wait, blocked, for the flock held on `descriptor` (the kernel lists each
// waiter in /proc/locks with "->" before the lock's device and inode).
int blockedFileLockWaiters(int descriptor) {
    struct stat file {};
    if (fstat(descriptor, &file) != 0) return -1;
    std::ifstream locks("/proc/locks");
    std::string suffix = ":" + std::to_string(file.st_ino);
    int waiters = 0;
    for (std::string line; std::getline(locks, line);) {
        if (line.find(" -> FLOCK ") == std::string::npos) continue;
        std::size_t at = line.find(suffix + " ");
        if (at != std::string::npos) ++waiters;
    }
    return waiters;
}

bool isGenericLifecycleError(const CorvaneError& error) { return error.is("CorvaneRequesterLifecycle", 1); }

Json storedJSON(std::string_view keyReference) {
    return readJSON(textOf(loadKeyRepresentation(keyReference, nullptr))).value();
}

std::optional<std::string> storedText(std::string_view keyReference) {
    if (!keyReferenceExists(keyReference)) return std::nullopt;
    return textOf(loadKeyRepresentation(keyReference, nullptr));
}

void storeJSON(std::string_view keyReference, const Json& value) {
    storeKeychainData(canonicalJSONData(value), keyReference, nullptr);
}

// A private home with a machine identity key in custody, and records that name it.
class LifecycleStore : public ::testing::Test {
protected:
    void SetUp() override { installMachineKey(); }
    void TearDown() override {
        setLifecycleVerificationHookForTesting({});
        keychain::clearKeychainStatusInjectionsForTesting();
        secure_enclave::setUnavailableForTesting(false);
    }

    void installMachineKey() {
        auto key = secure_enclave::MlDsa65EnclaveKey::create();
        storeKeyRepresentation(key.dataRepresentation(), requesterMachineIdentityKeyReference);
        machinePublicKey = standardBase64Encode(key.publicKey());
    }

    Json record(std::string_view state, const std::string& note = "") const {
        return Json{{"version", 1},
                    {"state", state},
                    {"machine_identity_public_key", machinePublicKey},
                    {"tenant_id", "tenant-1"},
                    {"note", note}};
    }

    std::int64_t highWaterGeneration() const {
        return intField(storedJSON(requesterLifecycleHighWaterKeyReference), "generation").value_or(-1);
    }

    // The custody items as stored, to show that a refused store wrote nothing.
    std::vector<std::optional<std::string>> snapshot() const {
        return {storedText(requesterLifecycleKeyReference), storedText(requesterLifecycleHighWaterKeyReference),
                storedText(kRequesterLifecycleNextKeyReference)};
    }

    void expectEveryUseRefused() {
        EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([] { loadRequesterLifecycleRecord(); })));
        auto before = snapshot();
        EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([&] { storeRequesterLifecycleRecordAtomically(record("active")); })));
        EXPECT_EQ(snapshot(), before);
    }

    testing::TemporaryHome home;
    std::string machinePublicKey;
};

TEST_F(LifecycleStore, SignedStoresChainTheirGenerations) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    Json first = storedJSON(requesterLifecycleKeyReference);
    EXPECT_EQ(first["generation"], 1);
    EXPECT_EQ(first["previous_record_sha256"], "");
    EXPECT_EQ(first["payload"], record("setup_pending"));
    EXPECT_EQ(first["machine_key_fingerprint"], sha256Hex(*urlsafeBase64Decode(machinePublicKey)));
    EXPECT_EQ(storedJSON(requesterLifecycleHighWaterKeyReference),
              (Json{{"type", "corvane.requester_lifecycle_high_water.v1"},
                    {"version", 1},
                    {"generation", 1},
                    {"record_sha256", requesterLifecycleEnvelopeHash(first)}}));
    EXPECT_EQ(loadRequesterLifecycleRecord(), record("setup_pending"));

    storeRequesterLifecycleRecordAtomically(record("active", "two"));
    Json second = storedJSON(requesterLifecycleKeyReference);
    EXPECT_EQ(second["generation"], 2);
    EXPECT_EQ(second["previous_record_sha256"], requesterLifecycleEnvelopeHash(first));

    storeRequesterLifecycleRecordAtomically(record("active", "three"));
    Json third = storedJSON(requesterLifecycleKeyReference);
    EXPECT_EQ(third["generation"], 3);
    EXPECT_EQ(third["previous_record_sha256"], requesterLifecycleEnvelopeHash(second));
    EXPECT_EQ(highWaterGeneration(), 3);
    EXPECT_EQ(loadRequesterLifecycleRecord(), record("active", "three"));
    EXPECT_EQ(requesterLifecycleAuthorityBinding(),
              (RequesterLifecycleAuthorityBinding{3, requesterLifecycleEnvelopeHash(third)}));
    EXPECT_EQ(loadKeyRepresentation(requesterLifecycleKeyReference, nullptr), canonicalJSONData(third));
}

// A load verifies the envelope outside the process lock and confirms under it that the high water
// is still the one it verified against. A store landing in between makes it verify again: it
// answers the newer record, never the one verified first; a record that changes after every
// verification is finally read under the lock, still the newest.
TEST_F(LifecycleStore, ARecordChangedAfterItsVerificationIsReadAgain) {
    struct Reader {
        const char* name;
        std::function<std::string()> noteOfTheAnswer;
    };
    const std::vector<Reader> readers{
        {"load", [] { return textField(loadRequesterLifecycleRecord(), "note"); }},
        {"authority binding",
         [] {
             // The binding names the envelope it stood on; its note is the answer's.
             const RequesterLifecycleAuthorityBinding binding = requesterLifecycleAuthorityBinding();
             Json envelope = storedJSON(requesterLifecycleKeyReference);
             EXPECT_EQ(binding.profileStoreSHA256, requesterLifecycleEnvelopeHash(envelope));
             return textField(envelope["payload"], "note");
         }},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        storeRequesterLifecycleRecordAtomically(record("active", "older"));
        int verifications = 0;
        setLifecycleVerificationHookForTesting([&] {
            if (verifications++ == 0) storeRequesterLifecycleRecordAtomically(record("active", "newer"));
        });
        EXPECT_EQ(reader.noteOfTheAnswer(), "newer");
        EXPECT_EQ(verifications, 2);

        int stores = 0;
        setLifecycleVerificationHookForTesting(
            [&] { storeRequesterLifecycleRecordAtomically(record("active", "store " + std::to_string(++stores))); });
        const std::string answered = reader.noteOfTheAnswer();
        setLifecycleVerificationHookForTesting({});
        EXPECT_GT(stores, 1);
        EXPECT_EQ(answered, "store " + std::to_string(stores));
    }
}

// One request reads and verifies the record once, whatever number of its checks load it; a store it
// makes is seen by its next load, and the next request reads afresh.
TEST_F(LifecycleStore, OneRequestReadsTheRecordOnce) {
    storeRequesterLifecycleRecordAtomically(record("active", "first"));
    int verifications = 0;
    setLifecycleVerificationHookForTesting([&] { ++verifications; });
    {
        RequesterLifecycleRequestScope request;
        EXPECT_EQ(textField(loadRequesterLifecycleRecord(), "note"), "first");
        EXPECT_EQ(requesterLifecycleAuthorityBinding().profileStoreGeneration, 1);
        {
            RequesterLifecycleRequestScope nested;
            EXPECT_EQ(textField(loadRequesterLifecycleRecord(), "note"), "first");
        }
        EXPECT_EQ(verifications, 1);

        storeRequesterLifecycleRecordAtomically(record("active", "second"));
        EXPECT_EQ(textField(loadRequesterLifecycleRecord(), "note"), "second");
        EXPECT_EQ(requesterLifecycleAuthorityBinding().profileStoreGeneration, 2);
        EXPECT_EQ(verifications, 2);
    }
    EXPECT_EQ(textField(loadRequesterLifecycleRecord(), "note"), "second");
    EXPECT_EQ(textField(loadRequesterLifecycleRecord(), "note"), "second");
    EXPECT_EQ(verifications, 4);
}

// The machine identity key is read once per request beside its reading of the record: a key stored
// meanwhile is seen after the request stores a record, and by the next request.
TEST_F(LifecycleStore, OneRequestReadsTheMachineKeyOnce) {
    storeRequesterLifecycleRecordAtomically(record("active", "first"));
    const Bytes original = loadKeyRepresentation(requesterMachineIdentityKeyReference, nullptr);
    const Bytes replaced{1, 2, 3};
    const auto storeMachineKey = [](const Bytes& representation) {
        deleteKeyReference(requesterMachineIdentityKeyReference);
        storeKeyRepresentation(representation, requesterMachineIdentityKeyReference);
    };
    {
        RequesterLifecycleRequestScope request;
        loadRequesterLifecycleRecord();
        EXPECT_EQ(requesterMachineIdentityKeyRepresentation(), original);
        storeMachineKey(replaced);
        EXPECT_EQ(requesterMachineIdentityKeyRepresentation(), original);

        storeMachineKey(original);
        storeRequesterLifecycleRecordAtomically(record("active", "second"));
        storeMachineKey(replaced);
        loadRequesterLifecycleRecord();
        EXPECT_EQ(requesterMachineIdentityKeyRepresentation(), replaced);
    }
    storeMachineKey(original);
    RequesterLifecycleRequestScope next;
    loadRequesterLifecycleRecord();
    EXPECT_EQ(requesterMachineIdentityKeyRepresentation(), original);
}

// An envelope whose exact bytes verified once is not verified again, but the high water still
// decides on every load whether it is the current one; bytes that differ in any way, even only in
// their spelling, are verified afresh. Each case starts from the current envelope, loaded once.
TEST_F(LifecycleStore, AVerifiedEnvelopeIsRememberedByItsBytesOnly) {
    storeRequesterLifecycleRecordAtomically(record("active", "older"));
    const std::string older = *storedText(requesterLifecycleKeyReference);
    EXPECT_EQ(textField(loadRequesterLifecycleRecord(), "note"), "older");
    storeRequesterLifecycleRecordAtomically(record("active", "current"));
    const std::string current = *storedText(requesterLifecycleKeyReference);
    const Json currentEnvelope = storedJSON(requesterLifecycleKeyReference);
    const Json currentHighWater = storedJSON(requesterLifecycleHighWaterKeyReference);

    // Stores the envelope's bytes with a high water that names them.
    auto storeNamed = [&](const std::string& bytes) {
        storeKeychainData(bytesOf(bytes), requesterLifecycleKeyReference, nullptr);
        Json highWater = currentHighWater;
        highWater["record_sha256"] = requesterLifecycleEnvelopeHash(readJSON(bytes).value());
        storeJSON(requesterLifecycleHighWaterKeyReference, highWater);
    };
    auto changedByte = [&](const std::string& text, const std::string& inside) {
        std::string changed = current;
        std::size_t at = changed.find(text);
        EXPECT_NE(at, std::string::npos) << text;
        at = changed.find(inside, at);
        changed[at] = changed[at] == 'A' ? 'B' : 'A';
        return changed;
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        bool accepted;
        // Whether the first and the second load after the change check a signature.
        bool checkedFirst;
        bool checkedAgain;
    };
    const std::string signature = currentEnvelope["machine_signature"]["signature"];
    const Case cases[] = {
        {"unchanged", [] {}, true, false, false},
        {"the same envelope spelled with spaces", [&] { storeNamed(currentEnvelope.dump(1)); }, true, true, false},
        {"a byte of the payload changed", [&] { storeNamed(changedByte("\"note\":\"current\"", "current")); }, false,
         true, true},
        {"a byte of the signature changed",
         [&] { storeNamed(changedByte(signature.substr(0, 16), signature.substr(8, 4))); }, false, true, true},
        {"the older envelope, verified before, put back",
         [&] { storeKeychainData(bytesOf(older), requesterLifecycleKeyReference, nullptr); }, false, false, false},
        {"the older envelope with a high water that names it", [&] { storeNamed(older); }, false, false, false},
        {"the high water of a later generation",
         [&] {
             Json highWater = currentHighWater;
             highWater["generation"] = highWater["generation"].get<std::int64_t>() + 1;
             storeJSON(requesterLifecycleHighWaterKeyReference, highWater);
         },
         false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeKeychainData(bytesOf(current), requesterLifecycleKeyReference, nullptr);
        storeJSON(requesterLifecycleHighWaterKeyReference, currentHighWater);
        EXPECT_EQ(textField(loadRequesterLifecycleRecord(), "note"), "current");
        c.change();
        for (bool checked : {c.checkedFirst, c.checkedAgain}) {
            const std::uint64_t before = lifecycleEnvelopeSignatureVerificationsForTesting();
            std::string note;
            EXPECT_EQ(testing::thrownError([&] { note = textField(loadRequesterLifecycleRecord(), "note"); }),
                      c.accepted ? "" : "CorvaneRequesterLifecycle#1");
            EXPECT_EQ(note, c.accepted ? "current" : "");
            EXPECT_EQ(lifecycleEnvelopeSignatureVerificationsForTesting() > before, checked);
        }
        if (!c.accepted) expectEveryUseRefused();
    }
}

TEST_F(LifecycleStore, AVacantStoreDeletesTheHighWaterAndTheNextChainStartsAtOne) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    storeRequesterLifecycleRecordAtomically(record("active"));

    // Never vacant beside a machine key.
    Json vacant = vacantRequesterLifecyclePreservingManifestPin(std::nullopt);
    auto before = snapshot();
    EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([&] { storeRequesterLifecycleRecordAtomically(vacant); })));
    EXPECT_EQ(snapshot(), before);

    deleteKeyReference(requesterMachineIdentityKeyReference);
    storeRequesterLifecycleRecordAtomically(vacant);
    EXPECT_EQ(keychainItemPresenceStatus(requesterLifecycleHighWaterKeyReference, nullptr), errSecItemNotFound);
    EXPECT_EQ(storedText(requesterLifecycleKeyReference), canonicalJSONText(vacant));
    EXPECT_EQ(loadRequesterLifecycleRecord(), vacant);
    EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([] { requesterLifecycleAuthorityBinding(); })));
    EXPECT_TRUE(thrownCorvaneError([] { requesterLifecycleWriteExpectation(); }).is(RequesterLifecycleWriteConflict::kDomain, 1));

    installMachineKey();
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    Json restarted = storedJSON(requesterLifecycleKeyReference);
    EXPECT_EQ(restarted["generation"], 1);
    EXPECT_EQ(restarted["previous_record_sha256"], "");
}

TEST_F(LifecycleStore, AConditionalStoreWritesNothingOnAConflict) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    storeRequesterLifecycleRecordAtomically(record("active"));
    RequesterLifecycleWriteExpectation current = requesterLifecycleWriteExpectation();
    EXPECT_EQ(current.generation, 2);

    auto before = snapshot();
    for (const RequesterLifecycleWriteExpectation& stale :
         {RequesterLifecycleWriteExpectation{1, current.recordSHA256},
          RequesterLifecycleWriteExpectation{2, requesterLifecycleEnvelopeHash(Json::object())}}) {
        CorvaneError conflict = thrownCorvaneError([&] { storeRequesterLifecycleRecordAtomically(record("active", "late"), nullptr, stale); });
        EXPECT_TRUE(conflict.is(RequesterLifecycleWriteConflict::kDomain, 1));
        EXPECT_EQ(snapshot(), before);
    }
    storeRequesterLifecycleRecordAtomically(record("active", "rebound"), nullptr, current);
    EXPECT_EQ(highWaterGeneration(), 3);
}

TEST_F(LifecycleStore, AMalformedHighWaterRefusesEveryLoadAndSignedStore) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    const Json good = storedJSON(requesterLifecycleHighWaterKeyReference);
    const std::string digest = good["record_sha256"];
    std::vector<Json> malformed;
    malformed.push_back(good);
    malformed.back()["extra"] = true;
    malformed.push_back(good);
    malformed.back()["version"] = 2;
    malformed.push_back(good);
    malformed.back()["generation"] = 0;
    malformed.push_back(good);
    malformed.back()["record_sha256"] = digest.substr(1);
    malformed.push_back(good);
    malformed.back().erase("type");
    for (const Json& highWater : malformed) {
        SCOPED_TRACE(highWater.dump());
        storeJSON(requesterLifecycleHighWaterKeyReference, highWater);
        expectEveryUseRefused();
    }
    storeJSON(requesterLifecycleHighWaterKeyReference, good);
    EXPECT_EQ(loadRequesterLifecycleRecord(), record("setup_pending"));
}

TEST_F(LifecycleStore, AlteredEnvelopesAreRefused) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    const Json envelope = storedJSON(requesterLifecycleKeyReference);

    // One changed byte of the payload: the digest no longer matches the high water.
    std::string text = canonicalJSONText(envelope);
    std::size_t at = text.find("tenant-1");
    ASSERT_NE(at, std::string::npos);
    text[at] = 'T';
    storeKeychainData(bytesOf(text), requesterLifecycleKeyReference, nullptr);
    expectEveryUseRefused();

    // Altered envelopes whose high water is made to match: the later checks refuse them.
    auto alter = [&](auto change) {
        Json altered = envelope;
        change(altered);
        storeJSON(requesterLifecycleKeyReference, altered);
        Json highWater = storedJSON(requesterLifecycleHighWaterKeyReference);
        highWater["record_sha256"] = requesterLifecycleEnvelopeHash(altered);
        storeJSON(requesterLifecycleHighWaterKeyReference, highWater);
    };
    alter([](Json& e) { e["payload"]["tenant_id"] = "tenant-2"; });  // the signature fails
    expectEveryUseRefused();
    alter([](Json& e) {  // a valid signature, but the fingerprints differ in one character
        std::string fingerprint = e["machine_signature"]["key_fingerprint"];
        fingerprint[0] = fingerprint[0] == 'a' ? 'b' : 'a';
        e["machine_signature"]["key_fingerprint"] = fingerprint;
    });
    expectEveryUseRefused();
    alter([](Json& e) { e["purpose"] = "other"; });
    expectEveryUseRefused();
    alter([](Json& e) { e.erase("previous_record_sha256"); });
    expectEveryUseRefused();

    alter([](Json&) {});
    EXPECT_EQ(loadRequesterLifecycleRecord(), record("setup_pending"));
}

// The signer writes the key and the signature in standard base64 with padding; any other
// spelling of the same bytes is refused, even when the envelope is signed over that spelling.
TEST_F(LifecycleStore, OnlyTheStandardSpellingOfTheKeyAndSignatureIsAccepted) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    const Json envelope = storedJSON(requesterLifecycleKeyReference);
    const Json highWater = storedJSON(requesterLifecycleHighWaterKeyReference);
    auto urlAlphabet = [](std::string text) {
        for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
        return text;
    };
    auto withoutPadding = [](std::string text) { return text.substr(0, text.find('=')); };
    auto signedOver = [](Json e) {
        auto key = secure_enclave::MlDsa65EnclaveKey::restore(
            loadKeyRepresentation(requesterMachineIdentityKeyReference, nullptr));
        Json body = e;
        body.erase("machine_signature");
        e["machine_signature"]["signature"] = standardBase64Encode(key.sign(canonicalJSONData(body)));
        return e;
    };
    const std::string key = envelope["payload"]["machine_identity_public_key"];
    const std::string signature = envelope["machine_signature"]["signature"];
    struct Case {
        const char* name;
        std::string keyText;
        std::optional<std::string> signatureText;  // none: signed again over the key text
    };
    const Case cases[] = {
        {"key without padding", withoutPadding(key), std::nullopt},
        {"key in the URL-safe alphabet", urlAlphabet(key), std::nullopt},
        {"signature in the URL-safe alphabet", key, urlAlphabet(signature)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.keyText != key || c.signatureText != signature);
        Json altered = envelope;
        altered["payload"]["machine_identity_public_key"] = c.keyText;
        altered = c.signatureText ? altered : signedOver(altered);
        if (c.signatureText) altered["machine_signature"]["signature"] = *c.signatureText;
        storeJSON(requesterLifecycleKeyReference, altered);
        Json matching = highWater;
        matching["record_sha256"] = requesterLifecycleEnvelopeHash(altered);
        storeJSON(requesterLifecycleHighWaterKeyReference, matching);
        expectEveryUseRefused();
    }
    // Signed again over the standard spelling, the envelope is accepted: the refusals above are
    // for the spelling alone.
    Json resigned = signedOver(envelope);
    storeJSON(requesterLifecycleKeyReference, resigned);
    Json matching = highWater;
    matching["record_sha256"] = requesterLifecycleEnvelopeHash(resigned);
    storeJSON(requesterLifecycleHighWaterKeyReference, matching);
    EXPECT_EQ(loadRequesterLifecycleRecord(), record("setup_pending"));
}

TEST_F(LifecycleStore, AnEnvelopePutBackAfterANewerStoreIsRefused) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    std::string older = *storedText(requesterLifecycleKeyReference);
    storeRequesterLifecycleRecordAtomically(record("active"));
    std::string newer = *storedText(requesterLifecycleKeyReference);
    storeKeychainData(bytesOf(older), requesterLifecycleKeyReference, nullptr);
    expectEveryUseRefused();

    // Nor is the older one current when it is put where a store leaves a committed envelope.
    storeKeychainData(bytesOf(older), kRequesterLifecycleNextKeyReference, nullptr);
    EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([] { loadRequesterLifecycleRecord(); })));
    keychain::deleteItem(keychainQuery(kRequesterLifecycleNextKeyReference, nullptr));

    // The current envelope with its high water removed is refused likewise.
    storeKeychainData(bytesOf(newer), requesterLifecycleKeyReference, nullptr);
    ASSERT_EQ(keychain::deleteItem(keychainQuery(requesterLifecycleHighWaterKeyReference, nullptr)), 0);
    expectEveryUseRefused();
}

// A store cut off at any of its writes (each write failing in turn leaves the items as a kill there
// would) leaves one current record: the one before the store until the high water names the new
// envelope, the new one from then on. The start's settling, or the next store, puts the items back
// in shape, and the next store chains onto the record that was current.
TEST_F(LifecycleStore, AStoreCutOffAtAnyWriteLeavesOneCurrentRecord) {
    const std::string recordItem(requesterLifecycleKeyReference);
    const std::string highWaterItem(requesterLifecycleHighWaterKeyReference);
    const std::string nextItem(kRequesterLifecycleNextKeyReference);
    struct Write {
        KeychainOperation operation;
        std::string item;
        // Whether the store had committed its record when this write was cut off.
        bool committed;
    };
    const std::vector<Write> signedWrites{{KeychainOperation::update, nextItem, false},
                                          {KeychainOperation::update, highWaterItem, false},
                                          {KeychainOperation::update, recordItem, true},
                                          {KeychainOperation::remove, nextItem, true}};
    const Json vacant = vacantRequesterLifecyclePreservingManifestPin(std::nullopt);
    auto storeVacant = [&] {
        deleteKeyReference(requesterMachineIdentityKeyReference);
        storeRequesterLifecycleRecordAtomically(vacant);
    };
    struct Case {
        const char* name;
        // Stores what stands before the store; returns the record the store stores.
        std::function<Json()> before;
        std::vector<Write> writes;
    };
    const std::vector<Case> cases{
        {"first signed store after a vacant record",
         [&] {
             storeVacant();
             installMachineKey();
             return record("setup_pending");
         },
         signedWrites},
        {"signed store over an envelope",
         [&] {
             storeRequesterLifecycleRecordAtomically(record("setup_pending"));
             return record("active");
         },
         signedWrites},
        {"vacant store over an envelope",
         [&] {
             storeRequesterLifecycleRecordAtomically(record("setup_pending"));
             storeRequesterLifecycleRecordAtomically(record("active"));
             deleteKeyReference(requesterMachineIdentityKeyReference);
             return vacant;
         },
         {{KeychainOperation::update, recordItem, false}, {KeychainOperation::remove, highWaterItem, true}}},
    };
    for (const Case& c : cases) {
        for (const Write& write : c.writes) {
            SCOPED_TRACE(std::string(c.name) + ", cut off at " + write.item);
            for (const std::string& item : {recordItem, highWaterItem, nextItem}) {
                keychain::deleteItem(keychainQuery(item, nullptr));
            }
            deleteKeyReference(requesterMachineIdentityKeyReference);
            installMachineKey();
            const Json stored = c.before();
            const Json previous = loadRequesterLifecycleRecord();

            keychain::injectKeychainStatusForTesting(write.operation, write.item, errSecIO, 1);
            EXPECT_TRUE(thrownCorvaneError([&] { storeRequesterLifecycleRecordAtomically(stored); })
                            .is("NSOSStatusErrorDomain", errSecIO));
            keychain::clearKeychainStatusInjectionsForTesting();
            const Json current = write.committed ? stored : previous;
            EXPECT_EQ(loadRequesterLifecycleRecord(), current);
            EXPECT_EQ(requesterCustodyRecordState(nullptr).readableRecord(), current);

            settleRequesterLifecycleStore();
            EXPECT_EQ(loadRequesterLifecycleRecord(), current);
            EXPECT_FALSE(keyReferenceExists(nextItem));
            const bool currentIsVacant = textField(current, "state") == kRequesterLifecycleStateVacant;
            EXPECT_EQ(keyReferenceExists(highWaterItem), !currentIsVacant);
            const std::string chainedOnto = currentIsVacant ? "" : requesterLifecycleEnvelopeHash(storedJSON(recordItem));

            if (!keyReferenceExists(requesterMachineIdentityKeyReference)) installMachineKey();
            storeRequesterLifecycleRecordAtomically(record("active", "after"));
            EXPECT_EQ(loadRequesterLifecycleRecord(), record("active", "after"));
            EXPECT_EQ(storedJSON(recordItem)["previous_record_sha256"], chainedOnto);
        }
    }
}

// Every store finishes a cut-off store first, without the start's settling: a vacant store cut off
// before it removed its high water no longer blocks the signed store after it, and an envelope
// committed but left aside is the one the next store chains onto.
TEST_F(LifecycleStore, TheNextStoreFinishesACutOffStore) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    deleteKeyReference(requesterMachineIdentityKeyReference);
    keychain::injectKeychainStatusForTesting(KeychainOperation::remove,
                                             std::string(requesterLifecycleHighWaterKeyReference), errSecIO, 1);
    EXPECT_THROW(storeRequesterLifecycleRecordAtomically(vacantRequesterLifecyclePreservingManifestPin(std::nullopt)),
                 CorvaneError);
    installMachineKey();
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    EXPECT_EQ(highWaterGeneration(), 1);

    keychain::injectKeychainStatusForTesting(KeychainOperation::update, std::string(requesterLifecycleKeyReference),
                                             errSecIO, 1);
    EXPECT_THROW(storeRequesterLifecycleRecordAtomically(record("active", "committed")), CorvaneError);
    const Json committed = readJSON(*storedText(kRequesterLifecycleNextKeyReference)).value();
    storeRequesterLifecycleRecordAtomically(record("active", "after"));
    EXPECT_EQ(storedJSON(requesterLifecycleKeyReference)["previous_record_sha256"],
              requesterLifecycleEnvelopeHash(committed));
    EXPECT_EQ(highWaterGeneration(), 3);
    EXPECT_FALSE(keyReferenceExists(kRequesterLifecycleNextKeyReference));
}

// An envelope aside whose item is damaged on disk cannot be read, so it goes only where it cannot
// be the current one: beside the record its high water names, at the start's settling as before a
// store; beside a high water that names no stored envelope it may have been the committed one, and
// custody stays refused rather than falling back on an older record.
TEST_F(LifecycleStore, ADamagedEnvelopeAsideGoesOnlyWhereItCannotBeCurrent) {
    std::string address(keychainService);
    address.push_back('\0');
    address += kRequesterLifecycleNextKeyReference;
    const std::string nextItem = keychain::keychainDirectory() + "/" + sha256Hex(address);
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));

    testing::writeTextFile(nextItem, "damaged");
    EXPECT_TRUE(settleRequesterLifecycleStore().cutOffStoreFinished);
    EXPECT_FALSE(keyReferenceExists(kRequesterLifecycleNextKeyReference));
    EXPECT_EQ(loadRequesterLifecycleRecord(), record("setup_pending"));
    testing::writeTextFile(nextItem, "damaged");
    storeRequesterLifecycleRecordAtomically(record("active"));
    EXPECT_EQ(loadRequesterLifecycleRecord(), record("active"));
    EXPECT_FALSE(keyReferenceExists(kRequesterLifecycleNextKeyReference));

    // Committed, then damaged: the high water names an envelope only the damaged item held.
    Json highWater = storedJSON(requesterLifecycleHighWaterKeyReference);
    highWater["generation"] = highWaterGeneration() + 1;
    highWater["record_sha256"] = std::string(64, 'a');
    storeJSON(requesterLifecycleHighWaterKeyReference, highWater);
    testing::writeTextFile(nextItem, "damaged");
    EXPECT_THROW(settleRequesterLifecycleStore(), CorvaneError);
    EXPECT_THROW(storeRequesterLifecycleRecordAtomically(record("active", "after")), CorvaneError);
    EXPECT_TRUE(keyReferenceExists(kRequesterLifecycleNextKeyReference));
    EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([] { loadRequesterLifecycleRecord(); })));
}

TEST_F(LifecycleStore, RecordsThatCannotBeSignedWriteNothing) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    auto before = snapshot();
    Json foreignKey = record("active");
    foreignKey["machine_identity_public_key"] =
        standardBase64Encode(secure_enclave::MlDsa65EnclaveKey::create().publicKey());
    Json noState = record("active");
    noState.erase("state");
    for (const Json& refused : {foreignKey, record("retired"), noState, record(" Active")}) {
        SCOPED_TRACE(refused.dump());
        EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([&] { storeRequesterLifecycleRecordAtomically(refused); })));
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(LifecycleStore, WithoutCustodyPlatformOnlyVacantRecordsMove) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    secure_enclave::setUnavailableForTesting(true);
    EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([] { loadRequesterLifecycleRecord(); })));
    EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([&] { storeRequesterLifecycleRecordAtomically(record("active")); })));
    deleteKeyReference(requesterMachineIdentityKeyReference);
    Json vacant = vacantRequesterLifecyclePreservingManifestPin(std::nullopt);
    storeRequesterLifecycleRecordAtomically(vacant);
    EXPECT_EQ(loadRequesterLifecycleRecord(), vacant);
}

TEST_F(LifecycleStore, TheGenerationNeverWrapsAround) {
    Json last = signedRequesterLifecycleEnvelope(record("active"), std::numeric_limits<std::int64_t>::max(), "");
    storeJSON(requesterLifecycleHighWaterKeyReference, Json{{"type", "corvane.requester_lifecycle_high_water.v1"},
                                                            {"version", 1},
                                                            {"generation", std::numeric_limits<std::int64_t>::max()},
                                                            {"record_sha256", requesterLifecycleEnvelopeHash(last)}});
    storeJSON(requesterLifecycleKeyReference, last);
    EXPECT_EQ(loadRequesterLifecycleRecord(), record("active"));
    auto before = snapshot();
    EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([&] { storeRequesterLifecycleRecordAtomically(record("active")); })));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(LifecycleStore, TheWriteLockIsAPrivateFileThatIsNeverFollowed) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));
    struct stat status {};
    ASSERT_EQ(lstat(requesterLifecycleWriteLockPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(home.applicationSupport().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // A link in place of the lock file: the store refuses and the link's target is not created.
    ASSERT_EQ(unlink(requesterLifecycleWriteLockPath().c_str()), 0);
    std::string target = home.path() + "/planted";
    ASSERT_EQ(symlink(target.c_str(), requesterLifecycleWriteLockPath().c_str()), 0);
    auto before = snapshot();
    EXPECT_TRUE(isGenericLifecycleError(thrownCorvaneError([&] { storeRequesterLifecycleRecordAtomically(record("active")); })));
    EXPECT_EQ(snapshot(), before);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// A setup's new machine key whose record then fails to store is gone again before the store lets
// its locks go: once they are free, another setup may remove a key no record names and store its
// own in its place, which a removal decided after the locks would take with it.
TEST_F(LifecycleStore, ANewKeyWhoseRecordFailsIsRemovedBeforeTheLocksGo) {
    deleteKeyReference(requesterMachineIdentityKeyReference);
    auto key = secure_enclave::MlDsa65EnclaveKey::create();
    machinePublicKey = standardBase64Encode(key.publicKey());
    keychain::injectKeychainStatusForTesting(KeychainOperation::add, std::string(requesterLifecycleHighWaterKeyReference),
                                             errSecIO, 1);
    EXPECT_TRUE(thrownCorvaneError([&] {
                    storeRequesterLifecycleRecordWithNewMachineKey(record("setup_pending"), key.dataRepresentation());
                }).is(keychain::kOSStatusErrorDomain, errSecIO));
    EXPECT_FALSE(keyReferenceExists(requesterMachineIdentityKeyReference));

    // Another setup's store right after it keeps its own key.
    auto other = secure_enclave::MlDsa65EnclaveKey::create();
    machinePublicKey = standardBase64Encode(other.publicKey());
    storeRequesterLifecycleRecordWithNewMachineKey(record("setup_pending"), other.dataRepresentation());
    EXPECT_EQ(loadKeyRepresentation(requesterMachineIdentityKeyReference, nullptr), other.dataRepresentation());
}

// A setup's store that fails past its commit point (the high water names the new envelope; the
// record's own write, or the removal of the envelope aside, failed) has stored the setup: its new
// key stays, and the next start finishes the setup, signed by that key, which signs the stores after
// it. One that fails before its commit point leaves no key behind.
TEST_F(LifecycleStore, ASetupsNewKeyStaysWhenItsStoreFailsPastTheCommitPoint) {
    const std::string recordItem(requesterLifecycleKeyReference);
    const std::string highWaterItem(requesterLifecycleHighWaterKeyReference);
    const std::string nextItem(kRequesterLifecycleNextKeyReference);
    struct Write {
        KeychainOperation operation;
        std::string item;
        bool committed;  // whether the high water named the new envelope when this write failed
    };
    const std::vector<Write> writes{{KeychainOperation::update, nextItem, false},
                                    {KeychainOperation::update, highWaterItem, false},
                                    {KeychainOperation::update, recordItem, true},
                                    {KeychainOperation::remove, nextItem, true}};
    for (const Write& write : writes) {
        SCOPED_TRACE((write.operation == KeychainOperation::remove ? "removal of " : "write of ") + write.item);
        for (const std::string& item : {recordItem, highWaterItem, nextItem}) {
            keychain::deleteItem(keychainQuery(item, nullptr));
        }
        deleteKeyReference(requesterMachineIdentityKeyReference);
        auto key = secure_enclave::MlDsa65EnclaveKey::create();
        machinePublicKey = standardBase64Encode(key.publicKey());

        keychain::injectKeychainStatusForTesting(write.operation, write.item, errSecIO, 1);
        EXPECT_TRUE(thrownCorvaneError([&] {
                        storeRequesterLifecycleRecordWithNewMachineKey(record("setup_pending"), key.dataRepresentation());
                    }).is(keychain::kOSStatusErrorDomain, errSecIO));
        keychain::clearKeychainStatusInjectionsForTesting();
        EXPECT_EQ(keyReferenceExists(requesterMachineIdentityKeyReference), write.committed);

        // The next start.
        settleRequesterLifecycleStore();
        if (!write.committed) {
            EXPECT_FALSE(keyReferenceExists(recordItem));
            EXPECT_FALSE(keyReferenceExists(highWaterItem));
            continue;
        }
        EXPECT_EQ(loadRequesterLifecycleRecord(), record("setup_pending"));
        EXPECT_FALSE(keyReferenceExists(nextItem));
        ASSERT_TRUE(keyReferenceExists(requesterMachineIdentityKeyReference));
        EXPECT_EQ(loadKeyRepresentation(requesterMachineIdentityKeyReference, nullptr), key.dataRepresentation());
        storeRequesterLifecycleRecordAtomically(record("active"));
        EXPECT_EQ(loadRequesterLifecycleRecord(), record("active"));
    }
}

TEST_F(LifecycleStore, ConcurrentStoresOfTwoProcessesChainOneAfterTheOther) {
    storeRequesterLifecycleRecordAtomically(record("setup_pending"));

    // Hold the file lock as a third process would, so both stores are waiting when it goes.
    int held = open(requesterLifecycleWriteLockPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::vector<pid_t> children;
    for (const char* note : {"first", "second"}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 1;
            try {
                storeRequesterLifecycleRecordAtomically(record("active", note));
                status = 0;
            } catch (...) {
            }
            _exit(status);
        }
        children.push_back(child);
    }
    ASSERT_TRUE(testing::eventually([&] { return blockedFileLockWaiters(held) == 2; }));
    EXPECT_EQ(highWaterGeneration(), 1);
    flock(held, LOCK_UN);
    close(held);

    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Json last = storedJSON(requesterLifecycleKeyReference);
    EXPECT_EQ(last["generation"], 3);
    EXPECT_EQ(highWaterGeneration(), 3);
    std::string lastNote = loadRequesterLifecycleRecord()["note"];
    EXPECT_TRUE(lastNote == "first" || lastNote == "second");
}

}  // namespace
}  // namespace corvane
