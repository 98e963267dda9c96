/*
 * Tests how vault key certificates are verified and how the pin a record keeps for a vault moves
 * forward. A certificate is first bound to the signer in the record, then linked to its
 * predecessor, and ratchetVaultKeyPin applies such rules to one certificate or a chain before it
 * changes the pin in the record it is given. In exact-use records an advance also drops wrapped
 * keys that the new minimum epoch retires. Two record families follow the same rules but report
 * refusals differently. The last test runs both against storage, where the advance has to start
 * from the stored record and not from the caller's copy.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"
#include "tests/support/vault_key_certificate_kit.hpp"

namespace corvane {
namespace {

using testing::thrownError;
using testing::VaultKeyCertificateKit;

// The exact-use family tells three refusals apart: this one for a certificate that is malformed,
// names another signer or does not fit its chain, the next for a signature that does not match,
// and the third for a step back behind the pin.
const char* const kChain = "CorvaneExactUse#34";
const char* const kSignature = "CorvaneExactUse#35";
const char* const kRollback = "CorvaneExactUse#36";
// The lifecycle family answers with this single error where the exact-use family uses any of the
// three above.
const char* const kLifecycle = "CorvaneRequesterLifecycle#1";

// One kit, and so one signer key, serves the whole test: certificates signed by it match the
// records made here. A second kit plays another signer device.
class VaultKeyCertificates : public ::testing::Test {
protected:
    // Returns a new value on each call and sets no pins, so a test can damage its record without
    // touching another's.
    Json record() const {
        Json state = kit.recordSignerFields();
        state["version"] = 1;
        state["state"] = "active";
        return state;
    }
    // Writes the pin directly, without the ratchet's checks. That lets a test start from a pin the
    // ratchet would not have reached, such as a forked sequence 7.
    Json recordPinnedAt(const Json& certificate) const {
        Json state = record();
        state["vault_pins"][kit.vaultID] = VaultKeyCertificateKit::pinOf(certificate);
        return state;
    }

    VaultKeyCertificateKit kit;
};

TEST_F(VaultKeyCertificates, SignatureCheckRefusesEachShapeAndBindingFailureInBothFamilies) {
    struct Case {
        const char* name;
        std::function<void(Json& certificate, Json& record)> change;  // the certificate is signed after
        const char* exactUse;
        // For rows that break the certificate once it is signed. Such a row can change the
        // certificate alone, since its record argument is a throwaway.
        bool tamperAfterSigning = false;
    };
    const std::vector<Case> cases{
        {"valid", [](Json&, Json&) {}, ""},
        {"type", [](Json& c, Json&) { c["type"] = "corvane.vault_key_certificate.v2"; }, kChain},
        {"type padded", [](Json& c, Json&) { c["type"] = " corvane.vault_key_certificate.v1\n"; }, ""},
        {"no version", [](Json& c, Json&) { c.erase("version"); }, kChain},
        {"signer not an object", [](Json& c, Json&) { c["signer"] = "device"; }, kChain},
        {"sixth signer key", [](Json& c, Json&) { c["signer"]["note"] = "x"; }, kChain},
        {"no key algorithm", [](Json& c, Json&) { c["signer"].erase("key_algorithm"); }, kChain},
        {"signer kind", [](Json& c, Json&) { c["signer"]["signer_kind"] = "core"; }, kChain},
        {"trusted device", [](Json& c, Json&) { c["signer"]["signer_kind"] = "trusted_device"; }, ""},
        {"signer id", [](Json&, Json& r) { r["signer_device_id"] = "device_other"; }, kChain},
        {"key id", [](Json&, Json& r) { r["signer_key_id"] = "0000000000000000"; }, kChain},
        {"key algorithm", [](Json& c, Json&) { c["signer"]["key_algorithm"] = "ed25519"; }, kChain},
        {"holders absent", [](Json& c, Json&) { c.erase("holders"); }, kChain},
        {"holders of numbers", [](Json& c, Json&) { c["holders"] = Json::array({1}); }, kChain},
        {"record key not padded base64", [](Json&, Json& r) {
             // Cuts the key text at its padding. An uncompressed P-256 key has 65 bytes, which is
             // 88 base64 characters ending in one padding sign, so there is a sign to find;
             // without it substr would return the whole key and the row would test nothing.
             std::string key = r["signer_public_key"];
             r["signer_public_key"] = key.substr(0, key.find('='));
         }, kChain},
        {"record key of another device", [](Json&, Json& r) {
             // A well-formed key that does not belong to the key id in the record. It is refused
             // as a binding fault, not as a bad signature.
             r["signer_public_key"] = standardBase64Encode(crypto::P256PrivateKey::generate().publicKeyX963());
         }, kChain},
        {"signature not base64", [](Json& c, Json&) { c["signature"] = "%%"; }, kChain, true},
        {"signature not DER", [](Json& c, Json&) { c["signature"] = standardBase64Encode(bytesOf("nope")); }, "CorvaneCrypto#2", true},
        {"no signature", [](Json& c, Json&) { c.erase("signature"); }, "CorvaneCrypto#2", true},
        {"changed after signing", [](Json& c, Json&) { c["holders"] = Json::array({Json{{"key_holder_id", "m"}}}); }, kSignature, true},
        {"extra key covered by the signature", [](Json& c, Json&) { c["note"] = "kept"; }, ""},
    };
    for (const Case& c : cases) {
        Json certificate = kit.unsignedCertificate(1, 1, 1, "");
        Json state = record();
        // The order decides what a row tests. A change made before signing leaves the signature
        // good, so the shape or binding rule has to refuse it; a change made afterwards hits the
        // signature itself or what it covers.
        if (c.tamperAfterSigning) {
            certificate = kit.sign(certificate);
            Json ignored;
            c.change(certificate, ignored);
        } else {
            c.change(certificate, state);
            certificate = kit.sign(certificate);
        }
        EXPECT_EQ(thrownError([&] { useVerifyCertificateSignature(certificate, state); }), c.exactUse) << c.name;
        std::string lifecycle = thrownError([&] { requesterVerifyCertificateSignature(certificate, state); });
        // The three exact-use codes collapse into the one lifecycle error. A crypto error such as
        // CorvaneCrypto#2, and the empty text of success, are the same in both families.
        std::string expectedLifecycle = std::string(c.exactUse).starts_with("CorvaneExactUse") ? kLifecycle : c.exactUse;
        EXPECT_EQ(lifecycle, expectedLifecycle) << c.name;
    }
}

TEST_F(VaultKeyCertificates, TransitionsMustContinueTheChainUnderTheSameSigner) {
    Json previous = kit.certificate(4, 3, 2, "some");
    // Starts from a correct successor of 4/3/2, lets the row spoil one thing and signs last, so
    // that the spoiled value is the sole fault.
    auto reissue = [&](std::function<void(Json&)> change) {
        Json next = kit.unsignedCertificate(5, 3, 2, VaultKeyCertificateKit::hash(previous));
        change(next);
        return kit.sign(next);
    };
    // The sequence must be exactly 5, so 6 is refused. Epoch and minimum may not fall below 3 and
    // 2, and a minimum of 4 is above the epoch of 3. The signer kind trusted_device is valid in
    // itself, but not as a change within a chain.
    const std::vector<std::pair<const char*, Json>> refused{
        {"other vault", reissue([](Json& c) { c["vault_id"] = "vault_other"; })},
        {"skipped sequence", reissue([](Json& c) { c["certificate_sequence"] = 6; })},
        {"wrong previous hash", reissue([](Json& c) { c["previous_certificate_hash"] = std::string(64, 'a'); })},
        {"lower epoch", reissue([](Json& c) { c["vault_key_epoch"] = 2; })},
        {"lower minimum", reissue([](Json& c) { c["minimum_accepted_epoch"] = 1; })},
        {"minimum above epoch", reissue([](Json& c) { c["minimum_accepted_epoch"] = 4; })},
        {"signer kind changed", reissue([](Json& c) { c["signer"]["signer_kind"] = "trusted_device"; })},
        {"signer dropped", reissue([](Json& c) { c.erase("signer"); })},
    };
    EXPECT_EQ(thrownError([&] { useVerifyCertificateTransition(previous, reissue([](Json&) {})); }), "");
    // Unlike the sequence, epochs may skip values: 3 to 9 is accepted, and the minimum may be as
    // high as the epoch.
    EXPECT_EQ(thrownError([&] { useVerifyCertificateTransition(previous, reissue([](Json& c) {
                                   c["vault_key_epoch"] = 9;
                                   c["minimum_accepted_epoch"] = 9;
                               })); }), "");
    for (const auto& [name, next] : refused) {
        EXPECT_EQ(thrownError([&] { useVerifyCertificateTransition(previous, next); }), kChain) << name;
        EXPECT_EQ(thrownError([&] { requesterVerifyCertificateTransition(previous, next); }), kLifecycle) << name;
    }
}

TEST_F(VaultKeyCertificates, TheLastSequenceHasNoSuccessor) {
    Json last = kit.certificate(INT64_MAX, 1, 1, "some");
    // INT64_MIN is what INT64_MAX + 1 becomes when 64-bit arithmetic wraps. Signed overflow is
    // undefined in C++, so the next sequence must not be found by a plain addition.
    Json wrapped = kit.certificate(INT64_MIN, 1, 1, VaultKeyCertificateKit::hash(last));
    EXPECT_EQ(thrownError([&] { useVerifyCertificateTransition(last, wrapped); }), kChain);

    Json state = recordPinnedAt(last);
    // The pinned certificate itself is still accepted at the last sequence, as that needs no
    // successor.
    EXPECT_EQ(thrownError([&] { ratchetVaultKeyPin(last, std::nullopt, state, VaultKeyRecordFamily::exactUse); }), "");
    // Equal to the pin in sequence, epoch and minimum, but with another previous hash, so it is a
    // fork.
    Json fork = kit.certificate(INT64_MAX, 1, 1, "other");
    EXPECT_EQ(thrownError([&] { ratchetVaultKeyPin(fork, std::nullopt, state, VaultKeyRecordFamily::exactUse); }),
              kChain);
    // A wrapped-around sequence is no sequence at all: refused before the pin is looked at.
    EXPECT_EQ(thrownError([&] { ratchetVaultKeyPin(wrapped, std::nullopt, state, VaultKeyRecordFamily::exactUse); }),
              kChain);
}

// Runs the ratchet on a copy of the record: "" or the error, the pinned sequence after, and
// whether the pin moved.
struct RatchetOutcome {
    std::string error;
    // Stays 0 when the record has no pin for the vault. Chains begin at sequence 1, so 0 cannot be
    // mistaken for a pin.
    std::int64_t pinnedSequence = 0;
    // Remains false when the ratchet throws, because the assignment is then not reached.
    bool advanced = false;
};

RatchetOutcome ratchet(const Json& certificate, std::optional<std::vector<Json>> chain, Json state,
                       const std::string& vaultID) {
    RatchetOutcome outcome;
    outcome.error = thrownError([&] {
        outcome.advanced = ratchetVaultKeyPin(certificate, chain, state, VaultKeyRecordFamily::exactUse).advanced;
    });
    // Read after a refusal as well, which lets the tables show that a failed ratchet leaves the
    // pin where it was.
    Json pins = vaultPinsOf(state);
    if (pins.contains(vaultID)) outcome.pinnedSequence = pins[vaultID]["certificate_sequence"].get<std::int64_t>();
    return outcome;
}

// Without a pin, the start has to be sequence 1. With one, a lone certificate must be the pinned
// one or its direct successor, and a chain must include the pinned certificate: at pin 5 the chain
// 5-6-7 passes, while 6-7 is refused although 6 alone would be accepted.
TEST_F(VaultKeyCertificates, PinsMoveOnlyForwardAndOnlyFromWhereTheyStand) {
    std::vector<Json> chain = kit.chain(7);  // sequences 1..7
    // The index is the sequence minus one.
    const Json& five = chain[4];
    const Json& six = chain[5];
    const Json& seven = chain[6];
    Json pinnedAtFive = recordPinnedAt(five);
    Json pinnedAtSeven = recordPinnedAt(seven);
    std::vector<Json> fiveSixSeven{five, six, seven};
    std::vector<Json> sixSeven{six, seven};
    // Shares sequence 7 with the real one but has another previous hash, so a pin made from it
    // must not match the chain.
    Json forkedSeven = kit.certificate(7, 1, 1, "not the sixth");

    struct Case {
        const char* name;
        Json certificate;
        std::optional<std::vector<Json>> chain;
        Json state;
        const char* error;
        std::int64_t pinnedAfter;
        bool advanced;
    };
    // Where a row gives a chain, the chain decides and not the certificate beside it. The row at
    // pin 7 passes sequence 5 and yet stays at 7, since its chain ends there; the last row passes
    // sequence 7, but its chain covers 1 to 4 and falls behind pin 5.
    const std::vector<Case> cases{
        {"genesis without a pin", chain[0], std::nullopt, record(), "", 1, true},
        {"sequence 2 without a pin", chain[1], std::nullopt, record(), kChain, 0, false},
        {"genesis chain without a pin", seven, chain, record(), "", 7, true},
        {"chain not from genesis without a pin", seven, fiveSixSeven, record(), kChain, 0, false},
        {"the pinned certificate again", five, std::nullopt, pinnedAtFive, "", 5, false},
        {"the next certificate", six, std::nullopt, pinnedAtFive, "", 6, true},
        {"a skipped certificate", seven, std::nullopt, pinnedAtFive, kChain, 5, false},
        {"chain 5-6-7 after pin 5", seven, fiveSixSeven, pinnedAtFive, "", 7, true},
        {"chain 6-7 after pin 5", seven, sixSeven, pinnedAtFive, kChain, 5, false},
        {"chain 5-6-7 at pin 7", five, fiveSixSeven, pinnedAtSeven, "", 7, false},
        {"chain 5-6-7 after a forked pin 7", five, fiveSixSeven, recordPinnedAt(forkedSeven), kChain, 7, false},
        {"an older certificate", chain[3], std::nullopt, pinnedAtFive, kRollback, 5, false},
        {"a chain ending below the pin", seven, std::vector<Json>(chain.begin(), chain.begin() + 4), pinnedAtFive,
         kRollback, 5, false},
    };
    for (const Case& c : cases) {
        RatchetOutcome outcome = ratchet(c.certificate, c.chain, c.state, kit.vaultID);
        EXPECT_EQ(outcome.error, c.error) << c.name;
        EXPECT_EQ(outcome.pinnedSequence, c.pinnedAfter) << c.name;
        EXPECT_EQ(outcome.advanced, c.advanced) << c.name;
    }
}

TEST_F(VaultKeyCertificates, EpochRollbacksAndAnotherSignerAreRefusedAsRollbacks) {
    Json pinned = kit.certificate(5, 4, 3, "before");
    Json state = recordPinnedAt(pinned);
    // Sequence 6 and the hash of the pinned certificate are right for a successor of 5/4/3, so a
    // refusal can come from nothing but the epoch or the minimum.
    auto following = [&](std::int64_t epoch, std::int64_t minimum) {
        return kit.certificate(6, epoch, minimum, VaultKeyCertificateKit::hash(pinned));
    };
    EXPECT_EQ(ratchet(following(4, 3), std::nullopt, state, kit.vaultID).error, "");
    // Epoch 3 with minimum 3 is consistent in itself; it fails because the pin stands at epoch 4.
    // The same fall between two certificates is reported as kChain, but against a pin it is
    // kRollback.
    EXPECT_EQ(ratchet(following(3, 3), std::nullopt, state, kit.vaultID).error, kRollback);
    EXPECT_EQ(ratchet(following(4, 2), std::nullopt, state, kit.vaultID).error, kRollback);

    // The Mac set up again under another signer device, its pins kept.
    VaultKeyCertificateKit other;
    // The record names the other kit's signer and the certificate is signed by that kit, so those
    // two agree. The conflict is with the signer remembered in the pin.
    Json resetUp = other.recordSignerFields();
    resetUp["vault_pins"] = state["vault_pins"];
    Json theirs = other.certificate(6, 4, 3, VaultKeyCertificateKit::hash(pinned));
    EXPECT_EQ(ratchet(theirs, std::nullopt, resetUp, kit.vaultID).error, kRollback);
    EXPECT_EQ(thrownError([&] { ratchetVaultKeyPin(theirs, std::nullopt, resetUp, VaultKeyRecordFamily::lifecycle); }),
              kLifecycle);
}

TEST_F(VaultKeyCertificates, TheLatestCertificateMustNameTheVaultAndSaneEpochs) {
    // The unchanged certificate, at sequence 1, epoch 3 and minimum 2, would be accepted. With no
    // pin in the record, the refusals have to come from the certificate's own content, the one for
    // another vault included.
    auto genesis = [&](std::function<void(Json&)> change) {
        Json certificate = kit.unsignedCertificate(1, 3, 2, "");
        change(certificate);
        return kit.sign(certificate);
    };
    const std::vector<std::pair<const char*, Json>> refused{
        {"minimum above epoch", genesis([](Json& c) { c["minimum_accepted_epoch"] = 4; })},
        {"epoch 0", genesis([](Json& c) { c["vault_key_epoch"] = 0; })},
        {"minimum absent", genesis([](Json& c) { c.erase("minimum_accepted_epoch"); })},
        {"another vault", genesis([](Json& c) { c["vault_id"] = "vault_other"; })},
        {"sequence absent", genesis([](Json& c) { c.erase("certificate_sequence"); })},
    };
    for (const auto& [name, certificate] : refused) {
        EXPECT_EQ(ratchet(certificate, std::nullopt, record(), kit.vaultID).error, kChain) << name;
    }
}

TEST_F(VaultKeyCertificates, AGivenChainReplacesTheCertificateArgument) {
    std::vector<Json> chain = kit.chain(3);
    Json state = record();
    // Sequence 9 without a pin would be refused if it were looked at, so success shows that the
    // chain has taken its place.
    Json unrelated = kit.certificate(9, 1, 1, "x");
    VaultKeyPinRatchet result = ratchetVaultKeyPin(unrelated, chain, state, VaultKeyRecordFamily::exactUse);
    EXPECT_EQ(result.verified.latest, chain.back());
    EXPECT_EQ(result.verified.chain, chain);
    EXPECT_EQ(state["vault_pins"][kit.vaultID], VaultKeyCertificateKit::pinOf(chain.back()));
    // The kit's pin and the one built by the code under test have to be equal; otherwise
    // expectations made with pinOf would describe a different format.
    EXPECT_EQ(state["vault_pins"][kit.vaultID], requesterVaultKeyCertificatePin(chain.back()));
}

TEST_F(VaultKeyCertificates, MalformedPinsCountAsNone) {
    Json state = record();
    // A good pin for this vault beside a broken one for another: the broken entry voids the whole
    // map.
    state["vault_pins"] = Json{{kit.vaultID, VaultKeyCertificateKit::pinOf(kit.certificate(5, 1, 1, "x"))},
                               {"vault_bad", "not a pin"}};
    std::vector<Json> chain = kit.chain(2);
    // Sequence 2 is below the good pin's 5, so a pin still in force would give kRollback. kChain
    // shows that the record is treated as unpinned, and the full chain from sequence 1 is then
    // accepted.
    EXPECT_EQ(ratchet(chain[1], std::nullopt, state, kit.vaultID).error, kChain);
    RatchetOutcome fromGenesis = ratchet(chain[1], chain, state, kit.vaultID);
    EXPECT_EQ(fromGenesis.error, "");
    EXPECT_EQ(fromGenesis.pinnedSequence, 2);
    // No record at all and a record with a malformed pin give the same result, an empty pin map.
    EXPECT_EQ(requesterVaultKeyPins(std::nullopt), (Json{{"vault_pins", Json::object()}}));
    EXPECT_EQ(requesterVaultKeyPins(state), (Json{{"vault_pins", Json::object()}}));
}

TEST_F(VaultKeyCertificates, AnAdvanceRetiresWrapsBelowTheNewMinimum) {
    Json state = record();
    for (std::int64_t epoch : {2, 3, 4}) state = useStoreVaultKeyWrap(state, kit.vaultID, epoch, Json{{"epoch", epoch}});
    // Not an epoch number; it is dropped along with the retired epochs.
    state["vault_key_wraps"][kit.vaultID]["x"] = Json::object();
    // Epoch 1 is below the coming minimum of 4 but belongs to another vault, so the advance must
    // leave it alone.
    state = useStoreVaultKeyWrap(state, "vault_other", 1, Json::object());
    Json genesis = kit.certificate(1, 5, 4, "");
    // The certificate has epoch 5 and minimum 4. Wraps 2 and 3 go, while 4 stays although it is
    // older than the current epoch: the minimum decides, not the epoch.
    ASSERT_TRUE(ratchetVaultKeyPin(genesis, std::nullopt, state, VaultKeyRecordFamily::exactUse).advanced);
    EXPECT_EQ(state["vault_key_wraps"][kit.vaultID], (Json{{"4", Json{{"epoch", 4}}}}));
    EXPECT_EQ(state["vault_key_wraps"]["vault_other"], (Json{{"1", Json::object()}}));

    // The lifecycle record keeps no wraps: its advance leaves them alone.
    Json lifecycle = record();
    lifecycle["vault_key_wraps"] = Json{{kit.vaultID, Json{{"2", Json::object()}}}};
    // The wrap at epoch 2 is below the minimum of 4 and would be gone in an exact-use record.
    ratchetVaultKeyPin(genesis, std::nullopt, lifecycle, VaultKeyRecordFamily::lifecycle);
    EXPECT_TRUE(lifecycle["vault_key_wraps"][kit.vaultID].contains("2"));
}

TEST_F(VaultKeyCertificates, StoringAndPruningWraps) {
    // A value that is not an object is replaced by a new map and raises no error. Storing epoch 3
    // a second time overwrites the first wrap.
    Json state = useStoreVaultKeyWrap(Json{{"vault_key_wraps", "broken"}}, "v", 3, Json{{"w", 1}});
    state = useStoreVaultKeyWrap(state, "v", 3, Json{{"w", 2}});
    EXPECT_EQ(state["vault_key_wraps"], (Json{{"v", Json{{"3", Json{{"w", 2}}}}}}));
    // Pruning a vault that has no wraps changes nothing and adds no empty entry for it.
    EXPECT_EQ(usePruneRetiredVaultKeyWraps(state, "none", 9), state);
    // Minimum 4 retires the sole wrap, at epoch 3, and the vault keeps an empty object.
    Json pruned = usePruneRetiredVaultKeyWraps(state, "v", 4);
    EXPECT_EQ(pruned["vault_key_wraps"], (Json{{"v", Json::object()}}));
    Json signedKeys = useStoreVaultKeyWrap(Json::object(), "v", -1, Json::object());
    signedKeys["vault_key_wraps"]["v"]["+7"] = Json::object();
    signedKeys["vault_key_wraps"]["v"]["99999999999999999999"] = Json::object();
    // Keys are read as signed numbers, so -1 is retired at minimum 0 while +7 stays. The
    // twenty-digit key does not fit in 64 bits and behaves like epoch 0: it survives minimum 0 and
    // is dropped at minimum 1.
    EXPECT_EQ(usePruneRetiredVaultKeyWraps(signedKeys, "v", 0)["vault_key_wraps"]["v"].size(), 2u);
    EXPECT_EQ(usePruneRetiredVaultKeyWraps(signedKeys, "v", 1)["vault_key_wraps"]["v"], (Json{{"+7", Json::object()}}));
}

TEST_F(VaultKeyCertificates, EpochRangeAndHolderLookup) {
    Json certificate{{"minimum_accepted_epoch", 2}, {"vault_key_epoch", 5}};
    // Both bounds are included: 2 to 5 pass, while 0, 1 and 6 do not. An object without the bounds
    // accepts no epoch, not even 0, so absent values do not act as zeros.
    for (std::int64_t epoch = 0; epoch <= 6; ++epoch) {
        EXPECT_EQ(useVaultKeyEpochInRange(certificate, epoch), epoch >= 2 && epoch <= 5) << epoch;
        EXPECT_FALSE(useVaultKeyEpochInRange(Json::object(), epoch)) << epoch;
    }
    Json holders{{"holders", Json::array({Json{{"key_holder_id", " m1 "}, {"n", 1}}, Json{{"key_holder_id", "m1"}, {"n", 2}}})}};
    // Holder ids are compared trimmed and the first match wins, so the padded entry with n = 1 is
    // found before the exact one.
    EXPECT_EQ(useCertificateHolder(holders, "m1").value()["n"], 1);
    EXPECT_FALSE(requesterCertificateHolder(holders, "m2").has_value());
    // The first entry matches, but the number after it makes the whole list invalid, so no holder
    // is found.
    EXPECT_FALSE(useCertificateHolder(Json{{"holders", Json::array({Json{{"key_holder_id", "m1"}}, 3})}}, "m1"));
}

// Both custody families advance a pin the same way: on the stored record, never on the caller's
// copy alone, keeping what another writer stored meanwhile, and never over another custody.
TEST_F(VaultKeyCertificates, AnAdvanceIsStoredOnTheStoredRecordAndNeverOverAnotherCustody) {
    using Verify = std::function<VerifiedVaultKeyChain(const Json&, const std::optional<std::vector<Json>>&, Json&)>;
    // Holds what differs between the two families, so that one test body can run the same scenario
    // on both.
    struct Family {
        const char* name;
        std::function<Json(Json)> prepare;         // the record of a custody made for it
        std::function<void(const Json&)> save;
        std::function<void(Json&)> writeElsewhere;  // another writer's change, not to the pins
        std::function<Json()> load;
        // The last argument is the caller's copy of the record, which a successful call brings up
        // to the stored one.
        Verify verify;
        std::function<void()> removeCustody;
        // The exact-use family lets the keychain status through, where -25300 is
        // errSecItemNotFound; the lifecycle family gives its one generic error.
        const char* removedError;
    };
    const std::vector<Family> families{
        {"exact-use state",
         [this](Json state) {
             state["key_fingerprint"] = std::string(64, 'f');
             return useStoreVaultKeyWrap(state, kit.vaultID, 1, Json{{"w", 1}});
         },
         [](const Json& state) { saveUseState(state); },
         [](Json& state) { state = useStoreVaultKeyWrap(state, "vault-other", 1, Json{{"w", 2}}); },
         [] { return loadUseState().value(); },
         [](const Json& c, const std::optional<std::vector<Json>>& chain, Json& caller) {
             return useVerifyVaultKeyCertificate(c, chain, caller);
         },
         [] { resetExactUseCustody(); }, "NSOSStatusErrorDomain#-25300"},
        {"lifecycle record",
         [](Json lifecycle) {
             // Key and record are made as a pair: the key's representation is stored under the
             // machine identity reference, and its public key goes into the record.
             auto machineKey = secure_enclave::MlDsa65EnclaveKey::create();
             storeKeyRepresentation(machineKey.dataRepresentation(), requesterMachineIdentityKeyReference);
             lifecycle["machine_identity_public_key"] = standardBase64Encode(machineKey.publicKey());
             return lifecycle;
         },
         [](const Json& lifecycle) { storeRequesterLifecycleRecordAtomically(lifecycle); },
         [](Json& lifecycle) {
             lifecycle["approved_profiles"] =
                 Json::array({Json{{"client_profile_id", "profile-1"}, {"status", "active"}}});
         },
         [] { return loadRequesterLifecycleRecord(); },
         [](const Json& c, const std::optional<std::vector<Json>>& chain, Json& caller) {
             return requesterVerifyVaultKeyCertificate(c, chain, caller);
         },
         [] {
             // Takes away both halves of the pair: the stored key, and the record, which is
             // replaced by a vacant one.
             deleteKeyReference(requesterMachineIdentityKeyReference);
             storeRequesterLifecycleRecordAtomically(vacantRequesterLifecyclePreservingManifestPin(std::nullopt));
         },
         kLifecycle},
    };
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        // A new home for each family keeps the state stored by one from reaching the other.
        testing::TemporaryHome home;
        Json original = family.prepare(record());
        family.save(original);
        std::vector<Json> chain = kit.chain(2);

        // Another writer stores the record after this caller read its copy: the advance keeps that write.
        Json caller = original;
        Json written = original;
        family.writeElsewhere(written);
        family.save(written);
        // The stored record has no pin yet, so the certificate at sequence 1 can be accepted
        // without a chain.
        VerifiedVaultKeyChain verified = family.verify(chain[0], std::nullopt, caller);
        EXPECT_EQ(verified.latest, chain[0]);
        Json stored = family.load();
        EXPECT_EQ(stored["vault_pins"][kit.vaultID], VaultKeyCertificateKit::pinOf(chain[0]));
        // Repeating the other writer's change on a record that already has it makes no difference.
        // Had the advance lost that change, this would put it back and the comparison would fail.
        Json expected = stored;
        family.writeElsewhere(expected);
        EXPECT_EQ(stored, expected);
        // The caller's copy lacked the other writer's change, so equality shows that it was
        // replaced by the stored record and not merely given a new pin.
        EXPECT_EQ(caller, stored);

        // A copy from before that advance moves the pin on from the stored record, not from itself.
        Json stale = original;
        // This copy has neither the pin nor the other writer's change. The chain 1-2 would be
        // accepted from an unpinned record too, so the proof lies in the comparison below, where
        // that change must still be present.
        family.verify(chain[1], chain, stale);
        stored = family.load();
        EXPECT_EQ(stored["vault_pins"][kit.vaultID]["certificate_sequence"], 2);
        expected = stored;
        family.writeElsewhere(expected);
        EXPECT_EQ(stored, expected);

        // Custody removed meanwhile: nothing is written back.
        family.removeCustody();
        // Loading still gives a record after the removal, which serves as the reference for the
        // last check.
        Json vacant = family.load();
        Json beforeRemoval = original;
        // The copy still describes the removed custody, and the chain was accepted a moment ago. A
        // verification that trusted the copy would succeed here and store the old custody again.
        EXPECT_EQ(thrownError([&] { family.verify(chain[1], chain, beforeRemoval); }), family.removedError);
        EXPECT_EQ(family.load(), vacant);
    }
}

}  // namespace
}  // namespace corvane
