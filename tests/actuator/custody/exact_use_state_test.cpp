/*
 * Checks how the exact-use state is kept in a single keychain item, reported as a status and
 * reset. A state is stored as its canonical JSON, and only an active one is reported as verified.
 * A reset turns a state with vault pins into a vacant one that keeps them, and deletes the item
 * when there are no pins to keep. Keychain failures are injected for some calls and cleared by
 * hand afterwards. The last test looks at what stays in the process's memory after reads and
 * resets.
 */
#include <gtest/gtest.h>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/keychain/keychain.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

const Json kPins{{"vault_a", Json{{"vault_id", "vault_a"}, {"certificate_sequence", 4}, {"vault_key_epoch", 2},
                                  {"minimum_accepted_epoch", 1}, {"certificate_hash", std::string(64, 'b')},
                                  {"signer_key_fingerprint", std::string(64, 'c')}}}};

// withPins decides which way a reset goes: with pins a vacant state remains, without them the item
// is deleted.
Json activeState(bool withPins) {
    return Json{{"version", 1},
                {"state", "active"},
                {"vault_id", "vault_a"},
                {"vault_pins", withPins ? kPins : Json::object()},
                {"key_representation", useEncode(bytesOf("sealed key"))},
                {"public_key", "cHVibGlj"},
                {"key_fingerprint", std::string(64, 'f')},
                {"key_id", std::string(16, 'f')},
                {"key_version", 1},
                {"seeded_machine_id", "seeded_machine_x"}};
}

// The file the keychain keeps an item in.
std::string itemFile(const keychain::ItemQuery& query) {
    // The file name is the hex SHA-256 of service, a zero byte and account. The separator keeps
    // pairs such as "ab" with "c" and "a" with "bc" apart; it is built by count because a "\0"
    // literal would append nothing.
    auto digest = crypto::sha256(query.service + std::string(1, '\0') + query.account);
    return keychain::keychainDirectory() + "/" + hexEncode(digest.data(), digest.size());
}

class ExactUseState : public ::testing::Test {
protected:
    bool itemExists() { return keychain::itemPresence(useStateQuery()) == keychain::errSecSuccess; }
    testing::TemporaryHome home;
};

TEST_F(ExactUseState, SavedStatesReadBackAndKeepTheirAccessibility) {
    // A missing item is an empty result, not an error.
    EXPECT_FALSE(loadUseState().has_value());
    saveUseState(activeState(true));
    EXPECT_EQ(loadUseState(), activeState(true));
    keychain::Accessibility accessibility{};
    ASSERT_EQ(keychain::copyItemAccessibility(useStateQuery(), accessibility), keychain::errSecSuccess);
    EXPECT_EQ(accessibility, keychain::Accessibility::afterFirstUnlockThisDeviceOnly);
    Bytes stored;
    ASSERT_EQ(keychain::copyItemData(useStateQuery(), stored), keychain::errSecSuccess);
    // The item holds the canonical bytes themselves, with no wrapper around them.
    EXPECT_EQ(stored, canonicalJSONData(activeState(true)));
}

TEST_F(ExactUseState, AnItemThatIsNotAnObjectFailsToLoad) {
    for (const char* value : {"[1]", "7"}) {
        // Clears the item left by the previous pass so that the add meets no duplicate. On the
        // first pass there is nothing to delete, and the result is ignored.
        keychain::deleteItem(useStateQuery());
        ASSERT_EQ(keychain::addItem(useStateQuery(), keychain::Accessibility::afterFirstUnlockThisDeviceOnly, bytesOf(value)),
                  keychain::errSecSuccess);
        // "[1]" is readable JSON of the wrong kind, while a bare "7" already fails in the JSON
        // reader, hence two different errors. Comparing with a std::string compares characters;
        // two char pointers would compare addresses.
        EXPECT_EQ(thrownError([] { loadUseState(); }), value == std::string("7") ? "CorvaneJSON#2" : "NSOSStatusErrorDomain#0")
            << value;
    }
}

TEST_F(ExactUseState, StatusIsVerifiedOnlyForAnActiveState) {
    EXPECT_EQ(exactUseCustodyStatus(), (Json{{"authorized", false}, {"custody_state", "unavailable"}}));
    // These states hold the same key fields as the active one, yet the status discloses none of
    // them.
    for (const char* state : {"pending", "vacant"}) {
        Json value = activeState(false);
        value["state"] = state;
        saveUseState(value);
        EXPECT_EQ(exactUseCustodyStatus(), (Json{{"authorized", false}, {"custody_state", "unavailable"}})) << state;
    }
    saveUseState(activeState(false));
    EXPECT_EQ(exactUseCustodyStatus(), (Json{{"authorized", true},
                                             {"custody_state", "verified"},
                                             {"seeded_machine_id", "seeded_machine_x"},
                                             {"public_key", "cHVibGlj"},
                                             {"key_id", std::string(16, 'f')},
                                             {"key_fingerprint", std::string(64, 'f')},
                                             {"key_version", 1}}));
    // An active state is still stored here, so the answer comes from the failed read alone: the
    // status reports unavailable instead of throwing.
    keychain::injectKeychainStatusForTesting(keychain::KeychainOperation::copy, "", keychain::errSecIO);
    EXPECT_EQ(exactUseCustodyStatus()["custody_state"], "unavailable");
    keychain::clearKeychainStatusInjectionsForTesting();
}

TEST_F(ExactUseState, ResetKeepsPinsInAVacantStateAndClaimsOnlyKeysThatExisted) {
    // The first two values are true even when nothing was stored; the third tells whether a key
    // was there to be removed.
    EXPECT_EQ(resetExactUseCustody(), (ExactUseReset{true, true, false}));
    EXPECT_FALSE(itemExists());

    saveUseState(activeState(true));
    EXPECT_EQ(resetExactUseCustody(), (ExactUseReset{true, true, true}));
    // Everything about the key goes, the seeded machine id included; the version, state, vault id
    // and pins are the four entries left.
    EXPECT_EQ(loadUseState(), (Json{{"version", 1}, {"state", "vacant"}, {"vault_id", "vault_a"}, {"vault_pins", kPins}}));
    // The vacant state holds no key: erasing it again removes none.
    EXPECT_EQ(resetExactUseCustody(), (ExactUseReset{true, true, false}));
    EXPECT_EQ(loadUseState()->size(), 4u);

    // The active state without pins replaces the vacant one, so nothing is worth keeping and the
    // item itself disappears.
    saveUseState(activeState(false));
    EXPECT_EQ(resetExactUseCustody().roleRemoved, true);
    EXPECT_FALSE(itemExists());
    EXPECT_EQ(resetExactUseCustody(), (ExactUseReset{true, true, false}));
}

TEST_F(ExactUseState, AFailedResetIsLoggedWithTheErrorAndAnsweredFalse) {
    // A state without pins is used because its reset has to delete the item, which is the
    // operation made to fail below.
    saveUseState(activeState(false));
    testing::LogCapture capture;
    keychain::injectKeychainStatusForTesting(keychain::KeychainOperation::remove, "", keychain::errSecIO);
    EXPECT_EQ(resetExactUseCustody(), ExactUseReset{});
    keychain::clearKeychainStatusInjectionsForTesting();
    // errSecIO is -36, so the log line carries the keychain status itself and not just the fact of
    // a failure.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"stage=machine_setup_not_authorized check=exact_use_reset_NSOSStatusErrorDomain#-36"}));
}

TEST_F(ExactUseState, VacatingWithoutAKeyRemovesNone) {
    // No state, a state without a key representation and one whose representation does not decode
    // all count as having no key; only a decodable one makes the answer true.
    EXPECT_FALSE(useVacateCustody(std::nullopt));
    Json keyless = activeState(true);
    keyless.erase("key_representation");
    EXPECT_FALSE(useVacateCustody(keyless));
    keyless["key_representation"] = "not base64!";
    EXPECT_FALSE(useVacateCustody(keyless));
    EXPECT_TRUE(useVacateCustody(activeState(true)));
}

// The state is read afresh every time and no copy of it stays in the keychain's memory of opened
// items, however settled its file; a reset drops and wipes every custody item this process opened
// before it (here the machine identity key's item, read and remembered as a request reads it).
TEST_F(ExactUseState, NoCopyOfTheStateIsKeptAndAResetLeavesNoOpenedCustodyItem) {
    testing::RememberedDigests remembered;
    saveUseState(activeState(true));
    // Settling the file gives the zero counts below their meaning: the machine key item, settled
    // in the same way, is remembered after one read.
    testing::RememberedDigests::letSettle(itemFile(useStateQuery()));
    const Bytes representation = bytesOf("sealed key");
    for (int reading = 0; reading < 2; ++reading) {
        EXPECT_EQ(loadUseState(), activeState(true));
        EXPECT_EQ(keychain::openedItemsRememberedForTesting(useStateQuery()), 0U) << "reading " << reading;
        // Searches for the raw key bytes, which the state holds only in encoded form, so a decoded
        // copy left behind would be found too.
        EXPECT_FALSE(keychain::openedItemsHoldForTesting(representation)) << "reading " << reading;
    }

    const keychain::ItemQuery machineKey{std::string(keychainService), "machine identity", nullptr, true};
    const std::string machineKeySecret = "the machine identity key's representation";
    ASSERT_EQ(keychain::addItem(machineKey, keychain::Accessibility::afterFirstUnlockThisDeviceOnly,
                                bytesOf(machineKeySecret)),
              keychain::errSecSuccess);
    testing::RememberedDigests::letSettle(itemFile(machineKey));
    Bytes read;
    ASSERT_EQ(keychain::copyItemData(machineKey, read), keychain::errSecSuccess);
    // Must hold before the reset, or finding nothing afterwards would prove nothing.
    ASSERT_EQ(keychain::openedItemsRememberedForTesting(machineKey), 1U);

    // The reset is aimed at the exact-use state, yet the machine key's remembered copy has to go
    // with it.
    EXPECT_TRUE(resetExactUseCustody().custodyRemoved);
    EXPECT_EQ(keychain::openedItemsRememberedForTesting(machineKey), 0U);
    EXPECT_FALSE(keychain::openedItemsHoldForTesting(bytesOf(machineKeySecret)));
}

}  // namespace
}  // namespace corvane
