/*
 * Pins how key material enters and leaves the keychain, which error a caller sees when that fails,
 * and how the device owner's approval becomes a context the keychain can use. Items live in a
 * temporary home, so a test starts with none. Keychain failures are injected ahead of the call
 * that should meet them, and prompts are answered from a scripted queue filled beforehand. The
 * last tests cover pure helpers for status labels, item names and role names, which need neither.
 */
#include <gtest/gtest.h>

#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "platform/local_auth/scripted_authenticator.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownCorvaneError;
using keychain::errSecAuthFailed;
using keychain::errSecInteractionNotAllowed;
using keychain::errSecItemNotFound;
using keychain::KeychainOperation;
using local_auth::ScopedScriptedDeviceOwner;
using local_auth::ScriptedOwnerAnswer;

// A namespace-scope constant, so the lambdas handed to thrownCorvaneError can use it without a
// capture.
constexpr std::string_view kItem = "app.corvane.test.item.v1";

class KeychainItems : public ::testing::Test {
protected:
    // Injected statuses are kept outside the fixture, so one that a test leaves unspent would
    // otherwise hit the next test.
    void TearDown() override { keychain::clearKeychainStatusInjectionsForTesting(); }
    testing::TemporaryHome home;
};

TEST_F(KeychainItems, BaseQueryAddressesTheHelperKeysServiceAndNeverPrompts) {
    auto callers = std::make_shared<local_auth::LocalAuthenticationContext>();
    keychain::ItemQuery query = keychainQuery(kItem, callers);
    EXPECT_EQ(query.service, "Corvane Requester Secure Enclave Helper Keys");
    EXPECT_EQ(query.account, kItem);
    EXPECT_TRUE(query.failAuthenticationUI);
    // The caller's own context is the one in the query, now non-interactive.
    EXPECT_EQ(query.authenticationContext, callers);
    // The query changes the object it was given, so anyone else holding this context finds it
    // non-interactive as well.
    EXPECT_TRUE(callers->interactionNotAllowed());

    // Without a caller's context the query makes its own, equally non-interactive, so passing null
    // does not bring prompts back.
    keychain::ItemQuery fresh = keychainQuery(kItem, nullptr);
    ASSERT_TRUE(fresh.authenticationContext);
    EXPECT_TRUE(fresh.authenticationContext->interactionNotAllowed());
}

// Absence shows in three ways: a load throws, the existence check answers false, and the presence
// check returns the bare status.
TEST_F(KeychainItems, ReadingAnAbsentItemIsNotFound) {
    CorvaneError error = thrownCorvaneError([] { loadKeyRepresentation(kItem, nullptr); });
    EXPECT_EQ(error.domain(), "NSOSStatusErrorDomain");
    EXPECT_EQ(error.code(), errSecItemNotFound);
    EXPECT_EQ(error.description(), "Secure Enclave key reference was not found");
    EXPECT_FALSE(keyReferenceExists(kItem));
    EXPECT_EQ(keychainItemPresenceStatus(kItem, nullptr), errSecItemNotFound);
    // Needs no expectation: deleting an absent item must not throw, and an exception here would
    // fail the test.
    deleteKeyReference(kItem);
}

TEST_F(KeychainItems, StoringCreatesThisDeviceOnlyItemsAndReplacesOnlyTheData) {
    storeKeychainData(bytesOf("one"), kItem, nullptr);
    EXPECT_TRUE(keyReferenceExists(kItem));
    EXPECT_EQ(textOf(loadKeyRepresentation(kItem, nullptr)), "one");
    keychain::Accessibility accessibility{};
    ASSERT_EQ(keychain::copyItemAccessibility(keychainQuery(kItem, nullptr), accessibility), 0);
    EXPECT_EQ(accessibility, keychain::Accessibility::afterFirstUnlockThisDeviceOnly);

    // An item added with another accessibility keeps it through a store.
    constexpr std::string_view other = "app.corvane.test.other.v1";
    // Added directly, because storeKeychainData would create the item with
    // afterFirstUnlockThisDeviceOnly and leave no difference to preserve.
    ASSERT_EQ(keychain::addItem(keychainQuery(other, nullptr), keychain::Accessibility::whenUnlockedThisDeviceOnly,
                                bytesOf("old")),
              0);
    storeKeychainData(bytesOf("new"), other, nullptr);
    EXPECT_EQ(textOf(loadKeyRepresentation(other, nullptr)), "new");
    ASSERT_EQ(keychain::copyItemAccessibility(keychainQuery(other, nullptr), accessibility), 0);
    EXPECT_EQ(accessibility, keychain::Accessibility::whenUnlockedThisDeviceOnly);
}

TEST_F(KeychainItems, StoreFailuresKeepTheKeychainStatus) {
    // The item does not exist, yet the update status surfaces, so a store tries to update before
    // it adds. The count of 1 is spent on this call, which lets the next store get past its update
    // and reach the failing add.
    keychain::injectKeychainStatusForTesting(KeychainOperation::update, "", errSecInteractionNotAllowed, 1);
    CorvaneError updateError = thrownCorvaneError([] { storeKeychainData(bytesOf("x"), kItem, nullptr); });
    EXPECT_TRUE(updateError.is("NSOSStatusErrorDomain", errSecInteractionNotAllowed));
    EXPECT_EQ(updateError.description(), "");

    keychain::injectKeychainStatusForTesting(KeychainOperation::add, "", errSecAuthFailed, 1);
    CorvaneError addError = thrownCorvaneError([] { storeKeychainData(bytesOf("x"), kItem, nullptr); });
    EXPECT_TRUE(addError.is("NSOSStatusErrorDomain", errSecAuthFailed));
    EXPECT_FALSE(keyReferenceExists(kItem));

    // Injected before the store, which still succeeds, so storing does not copy the item out
    // first. The load after it is the call that meets the status.
    keychain::injectKeychainStatusForTesting(KeychainOperation::copy, "", errSecAuthFailed, 1);
    storeKeychainData(bytesOf("x"), kItem, nullptr);
    CorvaneError readError = thrownCorvaneError([] { loadKeyRepresentation(kItem, nullptr); });
    EXPECT_TRUE(readError.is("NSOSStatusErrorDomain", errSecAuthFailed));
    // The text is the same as for an absent item; only the code tells a refused read from a
    // missing key.
    EXPECT_EQ(readError.description(), "Secure Enclave key reference was not found");
}

// Unlike storeKeychainData, which overwrites, storeKeyRepresentation refuses when the machine key
// is already there. Replacing that key takes an explicit delete first.
TEST_F(KeychainItems, TheMachineKeyIsStoredOnceAndDeletedQuietly) {
    storeKeyRepresentation(bytesOf("first key"), requesterMachineIdentityKeyReference);
    CorvaneError error = thrownCorvaneError([] { storeKeyRepresentation(bytesOf("second key"), requesterMachineIdentityKeyReference); });
    EXPECT_TRUE(error.is("CorvaneRequesterLifecycle", 1));
    EXPECT_EQ(error.description(), "requester lifecycle record could not be authenticated");
    // The refused store must leave the first key readable, since existing records may name it.
    EXPECT_EQ(textOf(loadKeyRepresentation(requesterMachineIdentityKeyReference, nullptr)), "first key");

    deleteKeyReference(requesterMachineIdentityKeyReference);
    EXPECT_FALSE(keyReferenceExists(requesterMachineIdentityKeyReference));
    deleteKeyReference(requesterMachineIdentityKeyReference);
}

TEST_F(KeychainItems, DeviceOwnerPromptsAnswerWithTheirOwnErrors) {
    struct Case {
        ScriptedOwnerAnswer answer;
        // Whether the scripted answer carries its own error. Without one, the function under test
        // supplies a fallback: a plain denial becomes CorvaneRequesterReset 2 in one function and
        // CorvaneExactUse 5 in the other.
        bool withError;
        std::string lifecycleDomain;  // requesterDeviceOwnerAuthenticationContext
        std::int64_t lifecycleCode;
        std::string lifecycleText;
        // Exact use folds its failures into CorvaneExactUse 5, except an unavailable
        // authentication that brings its own error, which passes through as code 3.
        std::string exactUseDomain;  // useAuthenticateDeviceOwner
        std::int64_t exactUseCode;
    };
    const std::string la = "CorvaneLocalAuthentication";
    const Case cases[] = {
        {ScriptedOwnerAnswer::deny, true, la, 1, "the device owner could not be authenticated", "CorvaneExactUse", 5},
        {ScriptedOwnerAnswer::cancel, true, la, 2, "the device owner dismissed the prompt", "CorvaneExactUse", 5},
        {ScriptedOwnerAnswer::deny, false, "CorvaneRequesterReset", 2, "requester reset was not approved",
         "CorvaneExactUse", 5},
        {ScriptedOwnerAnswer::unavailable, true, la, 3, "device-owner authentication cannot be evaluated", la, 3},
        {ScriptedOwnerAnswer::unavailable, false, "CorvaneRequesterLifecycle", 1,
         "device-owner authentication is unavailable", "CorvaneExactUse", 5},
    };
    for (const Case& c : cases) {
        // A new owner for each case, so an answer left in the queue cannot carry over.
        ScopedScriptedDeviceOwner owner;
        // One answer for each of the two calls below, in order.
        owner->push(c.answer, c.withError);
        owner->push(c.answer, c.withError);
        CorvaneError lifecycle = thrownCorvaneError([] { requesterDeviceOwnerAuthenticationContext("Set up this Mac as a Corvane requester"); });
        EXPECT_TRUE(lifecycle.is(c.lifecycleDomain, c.lifecycleCode)) << lifecycle.what();
        EXPECT_EQ(lifecycle.description(), c.lifecycleText);
        CorvaneError exactUse = thrownCorvaneError([] { useAuthenticateDeviceOwner("Set up this Mac as a Corvane requester"); });
        EXPECT_TRUE(exactUse.is(c.exactUseDomain, c.exactUseCode)) << exactUse.what();
    }
}

TEST_F(KeychainItems, AnApprovedPromptGivesAnAuthenticatedContext) {
    ScopedScriptedDeviceOwner owner;
    owner->push(ScriptedOwnerAnswer::approve);
    owner->push(ScriptedOwnerAnswer::approve);
    LocalAuthenticationContextRef context = requesterSecureEnclaveCleanupAuthenticationContext();
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->isAuthenticated());
    EXPECT_EQ(context->localizedReason(), "Erase this Mac's Corvane requester connection");
    EXPECT_NO_THROW(useAuthenticateDeviceOwner("Set up this Mac as a Corvane requester"));
    // The cleanup function takes no reason and supplies its own, while the second prompt shows the
    // text it was handed.
    EXPECT_EQ(owner->promptedReasons(), (std::vector<std::string>{"Erase this Mac's Corvane requester connection",
                                                                  "Set up this Mac as a Corvane requester"}));
    // Handed to the keychain, the authenticated context becomes non-interactive, same object.
    EXPECT_EQ(nonInteractiveAuthenticationContext(context), context);
    EXPECT_TRUE(context->interactionNotAllowed());
    // The approval has to survive the switch, because a non-interactive context cannot ask for it
    // again.
    EXPECT_TRUE(context->isAuthenticated());
}

TEST(KeychainCleanupResultLabel, NamesTheKnownStatusesAndNumbersTheRest) {
    // Five statuses have names. Any other is written as its signed decimal number, so -42 gives
    // osstatus_-42 and 7 gives osstatus_7.
    const std::pair<OSStatus, std::string> cases[] = {
        {0, "present"},         {-25300, "not_found"}, {-25308, "interaction_not_allowed"}, {-25293, "auth_failed"},
        {-128, "user_canceled"}, {-42, "osstatus_-42"}, {-25299, "osstatus_-25299"},         {7, "osstatus_7"},
    };
    for (const auto& [status, label] : cases) EXPECT_EQ(keychainCleanupResultLabel(status), label);
}

TEST(StableKeyReference, ReplacesEveryNonAlphanumericScalar) {
    // Only the second argument is rewritten; the dot in the prefix stays. The mapping is not
    // reversible: "a b-c" would give the same reference as "a-b c".
    EXPECT_EQ(stableKeyReference("app.corvane", "a-b c"), "app.corvane.a_b_c.v1");
    // Letters, marks and digits of any script stay; a decomposed accent is a mark.
    EXPECT_EQ(stableKeyReference("p", "Zürich東京e\u0301٣"), "p.Zürich東京e\u0301٣.v1");
    // Each scalar is replaced once, whatever its length in bytes; an ill-formed byte is one scalar.
    EXPECT_EQ(stableKeyReference("p", "a\U0001F511b\xff"), "p.a_b_.v1");
    // An empty name is not refused and leaves the two dots side by side.
    EXPECT_EQ(stableKeyReference("p", ""), "p..v1");
}

TEST(RequesterSecureEnclaveRole, ReadsExactlyItsRawValue) {
    EXPECT_EQ(requesterSecureEnclaveRoleFromRawValue("machine_identity"), RequesterSecureEnclaveRole::machineIdentity);
    EXPECT_EQ(rawValue(RequesterSecureEnclaveRole::machineIdentity), "machine_identity");
    EXPECT_EQ(requesterSecureEnclaveRoleAllCases.size(), 1u);
    // Raw values are matched without trimming or case folding, and the enumerator's own spelling
    // is not accepted either.
    for (std::string_view other : {"Machine_Identity", " machine_identity", "machine_identity ", "machineIdentity", ""}) {
        EXPECT_FALSE(requesterSecureEnclaveRoleFromRawValue(other)) << other;
    }
}

}  // namespace
}  // namespace corvane
