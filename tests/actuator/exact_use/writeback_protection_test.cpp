/*
 * Drives the sealing of a newly generated value into a protected package. Each test first releases
 * a password generation whose payload carries the writeback plan, then asks useProtectWriteback to
 * seal the plaintext for the same payload, job and observed context. The request's shape, its plan
 * and its certificate are checked before the authorization is consumed, so such a refusal leaves
 * it available. A consume that fails its comparison spends it, as a success does.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/exact_use/key_wipe.hpp"
#include "actuator/exact_use/package_opening.hpp"
#include "actuator/exact_use/package_verification.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/exact_use/writeback_protection.hpp"
#include "platform/crypto/random.hpp"
#include "tests/actuator/exact_use/release_fixture.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

class WritebackProtection : public testing::ReleaseFixture {
protected:
    // By default the plan agrees with the installed custody in vault, epoch, certificate and
    // wrapped key. `changes` replaces whole top-level members, and a null in it is stored as null,
    // not taken as a removal.
    Json plan(const Json& changes = Json::object()) const {
        Json planned{{"item_id", "item_kit"},
                     {"item_revision", 4},
                     {"operation", "update"},
                     {"vault_id", custody.certificates.vaultID},
                     {"vault_key_certificate", custody.currentCertificate},
                     {"vault_key_certificate_chain", Json::array()},
                     {"wrapped_vault_key", custody.currentWrap},
                     {"vault_key_epoch", custody.epoch}};
        planned.update(changes);
        return planned;
    }

    // A password generation released through the worker with `writebackPlan`, and the request that
    // protects `value` for it.
    Json released(const Json& writebackPlan, const std::string& value = "generated pässword") {
        // The plan goes into the payload before authorization, so the payload that is authorized
        // already contains it. Later edits to either copy are differences that protection has to
        // notice.
        Json payload = authorizeForWorker(
            workerPayload("generate_password", Json{{"field_name", "password"}, {"writeback_plan", writebackPlan}}));
        EXPECT_EQ(thrownError([&] {
                      useAuthorizeBrowserAction(Json{{"job_id", "job_1"},
                                                     {"payload", payload},
                                                     {"observed_browser_context", destinationContext()}});
                  }),
                  "");
        // The request's plan has to equal the payload's plan plus the payload's field_name.
        // Leaving the name out, or adding another member, is refused with 17.
        Json expected = writebackPlan;
        expected["field_name"] = "password";
        return Json{{"plaintext", value},
                    {"plan", expected},
                    {"job_id", "job_1"},
                    {"execution_payload", payload},
                    {"observed_browser_context", destinationContext()}};
    }

    static std::string protect(const Json& request) {
        return thrownError([&] { useProtectWriteback(request); });
    }
    // Takes the request by value, so an edit does not reach the caller's copy, which can still be
    // presented unaltered.
    static Json changed(Json request, const std::function<void(Json&)>& edit) {
        edit(request);
        return request;
    }
};

TEST_F(WritebackProtection, SealsAPackageThatOpensWithThePackageReader) {
    Json request = released(plan());
    Json reply = useProtectWriteback(request);
    ASSERT_EQ(keysOf(reply), (std::set<std::string>{"authorized", "protected_package"}));
    EXPECT_EQ(reply["authorized"], true);
    const Json& package = reply["protected_package"];
    EXPECT_EQ(package.size(), 13U);
    EXPECT_EQ(package["aad"].size(), 7U);
    EXPECT_EQ(package["wrapped_item_key"].size(), 5U);
    EXPECT_TRUE(std::regex_match(package["package_id"].get<std::string>(), std::regex("macpkg_[0-9a-f]{32}")));
    EXPECT_EQ(package["custody_mode"], "blind_value_release");
    EXPECT_EQ(package["version"], 2);
    EXPECT_EQ(package["nonce"].get<std::string>().size(), 16U);
    EXPECT_EQ(package["wrapped_item_key"]["wrapped_data_key"].get<std::string>().size(), 64U);
    // The package id is new for each package, so it is compared with the package's own member. The
    // other values come from the plan, the field name and the fixed version and mode.
    EXPECT_EQ(package["aad"], (Json{{"version", 2}, {"vault_id", custody.certificates.vaultID},
                                    {"package_id", package["package_id"]}, {"item_id", "item_kit"},
                                    {"field_name", "password"}, {"item_revision", 4},
                                    {"custody_mode", "blind_value_release"}}));
    // Opened directly with the vault key here, and through verification and decryption below. The
    // "ä" shows that text outside ASCII survives both ways.
    EXPECT_EQ(testing::openProtectedPackageValue(package, custody.vaultKey), "generated pässword");

    // The package reader, under the revision this Mac signs for it, opens it to the same value.
    Json revision = testing::revisionPayloadFor(package, custody, testing::RevisionWriter::requesterMachine);
    Json sources = testing::packageUseSources(package, revision, testing::signRevisionProof(revision, custody), custody);
    UseVerifiedPackage verified = useVerifyPackage(testing::exactUseOpenRequest(sources, "current_password", Json::object()));
    EXPECT_EQ(useDecryptPackage(verified)["secretValue"], "generated pässword");

    EXPECT_EQ(protect(request), "CorvaneExactUse#41") << "the same request again";
}

TEST_F(WritebackProtection, EachProtectionDrawsItsOwnKeysAndWipesThem) {
    Json first = released(plan(), "   ");
    std::vector<std::string> wiped;
    // Notes each key's role and whether its 32 bytes were all zero when reported. A key of any
    // other length counts as left.
    setWipedKeyObserverForTesting([&](std::string_view role, std::span<const std::uint8_t> key) {
        bool zeros = key.size() == 32 && std::all_of(key.begin(), key.end(), [](auto b) { return b == 0; });
        wiped.push_back(std::string(role) + (zeros ? " wiped" : " left"));
    });
    Json a = useProtectWriteback(first)["protected_package"];
    Json b = useProtectWriteback(released(plan(), "   "))["protected_package"];
    Json third = released(plan());
    // The third request is released before the random source is made to fail, because
    // authorizeForWorker asks for a random nonce itself.
    crypto::setRandomSourceFailureForTesting(true);
    EXPECT_EQ(protect(third), "CorvaneExactUse#16") << "no random bytes for the package";
    crypto::setRandomSourceFailureForTesting(false);
    // The observer holds a reference to the local `wiped`, so it must be removed before this test
    // returns.
    setWipedKeyObserverForTesting(nullptr);
    // Two successes report an item key and a vault key each, which makes four entries. The failed
    // third adds only a vault key: that key was already in hand when the random bytes were
    // refused, and it is wiped on the error path too.
    EXPECT_EQ(wiped, (std::vector<std::string>{"item_key wiped", "vault_key wiped", "item_key wiped", "vault_key wiped",
                                               "vault_key wiped"}));
    EXPECT_EQ(testing::openProtectedPackageValue(a, custody.vaultKey), "   ") << "sealed as given, not trimmed";
    // Both packages seal the same three spaces under equal plans, so any equal value here would
    // mean that something random was reused.
    for (const char* key : {"package_id", "nonce", "ciphertext"}) EXPECT_NE(a[key], b[key]) << key;
    EXPECT_NE(a["wrapped_item_key"]["wrapped_data_key"], b["wrapped_item_key"]["wrapped_data_key"]);
}

TEST_F(WritebackProtection, ARefusedWritebackLeavesItsAuthorizationUnspent) {
    // One release serves all the cases, as each edits its own copy. The unedited request at the
    // end succeeds only if none of them consumed the authorization.
    Json request = released(plan());
    Json otherCertificate = custody.certificates.certificate(1, custody.epoch, 1, "");
    const std::vector<std::tuple<const char*, Json, const char*>> refused{
        {"a sixth key", changed(request, [](Json& r) { r["note"] = 1; }), "17"},
        {"no observed context", changed(request, [](Json& r) { r.erase("observed_browser_context"); }), "17"},
        {"an empty plaintext", changed(request, [](Json& r) { r["plaintext"] = ""; }), "17"},
        {"a plaintext that is a number", changed(request, [](Json& r) { r["plaintext"] = 7; }), "17"},
        {"a plan that is a list", changed(request, [](Json& r) { r["plan"] = Json::array(); }), "17"},
        {"a proof that is null", changed(request, [](Json& r) { r["execution_payload"]["exact_use_proof"] = nullptr; }), "17"},
        {"an observed context that is a text", changed(request, [](Json& r) { r["observed_browser_context"] = "tab"; }), "17"},
        {"item revision 0", changed(request, [](Json& r) { r["plan"]["item_revision"] = 0; }), "17"},
        {"a plan member the payload's plan lacks", changed(request, [](Json& r) { r["plan"]["note"] = 1; }), "17"},
        {"a plan without its field name", changed(request, [](Json& r) { r["plan"].erase("field_name"); }), "17"},
        {"a payload plan that is a text",
         changed(request, [](Json& r) { r["execution_payload"]["writeback_plan"] = "plan"; }), "17"},
        {"a wrap that does not match the certificate",
         changed(request, [](Json& r) {
             // Both copies of the plan get the same change. Changing one alone would stop at 17
             // because the plans differ. The payload no longer matches the authorized one either,
             // so 13 instead of 41 shows that the wrap is checked before the ledger is asked.
             r["plan"]["wrapped_vault_key"]["key_version"] = 2;
             r["execution_payload"]["writeback_plan"]["wrapped_vault_key"]["key_version"] = 2;
         }),
         "13"},
        {"another certificate of the pinned sequence",
         changed(request, [&](Json& r) {
             // Changed in both copies again, so that the request gets past the plan comparison and
             // is refused for its certificate with 34.
             r["plan"]["vault_key_certificate"] = otherCertificate;
             r["execution_payload"]["writeback_plan"]["vault_key_certificate"] = otherCertificate;
         }),
         "34"},
    };
    for (const auto& [name, refusedRequest, code] : refused) {
        EXPECT_EQ(protect(refusedRequest), std::string("CorvaneExactUse#") + code) << name;
    }
    EXPECT_EQ(protect(request), "") << "the authorization was still there";
}

TEST_F(WritebackProtection, APlanOfAnotherVaultOrEpochIsRefusedBeforeTheAuthorizationIsSpent) {
    // These plans are part of the authorized payload, so the ledger would accept them. The refusal
    // comes from the plan itself or from its disagreement with custody.
    const std::vector<std::pair<const char*, Json>> mismatched{
        {"another vault", plan(Json{{"vault_id", "vault_other"}})},
        {"another epoch", plan(Json{{"vault_key_epoch", custody.epoch + 1}})},
        {"no certificate", plan(Json{{"vault_key_certificate", nullptr}})},
    };
    for (const auto& [name, writebackPlan] : mismatched) {
        Json request = released(writebackPlan);
        // A null certificate makes the plan malformed and gives 17, while a well-formed plan for
        // the wrong vault or epoch gives 18. The name is wrapped in a std::string so that text is
        // compared, not pointers.
        std::string code = name == std::string("no certificate") ? "CorvaneExactUse#17" : "CorvaneExactUse#18";
        EXPECT_EQ(protect(request), code) << name;
        EXPECT_EQ(protect(request), code) << name << ", again: not 41";
        // Consuming directly with the authorized arguments succeeds only if the record outlived
        // both refusals.
        EXPECT_EQ(thrownError([&] {
                      useWritebackAuthorizationLedger().consume(request["execution_payload"]["exact_use_proof"],
                                                                request["execution_payload"], "job_1",
                                                                destinationContext());
                  }),
                  "")
            << name;
    }
}

TEST_F(WritebackProtection, AMismatchedConsumeSpendsTheAuthorizationAndInactiveCustodyRefuses) {
    Json request = released(plan());
    // A numeric job id passes the checks on the request and fails in the ledger's comparison. That
    // is why the code is 41, not 17, and why the correct request fails afterwards.
    EXPECT_EQ(protect(changed(request, [](Json& r) { r["job_id"] = 7; })), "CorvaneExactUse#41");
    EXPECT_EQ(protect(request), "CorvaneExactUse#41") << "spent by the mismatched consume";

    Json other = released(plan());
    Json state = custody.state();
    // The release took place under active custody. Protection goes by the state at the time of its
    // own call, so a state saved in between is enough to refuse it.
    state["state"] = "setup_pending";
    saveUseState(state);
    EXPECT_EQ(protect(other), "CorvaneExactUse#17");
    // Asserted, because the last check would only repeat the pending case if custody had not been
    // vacated.
    ASSERT_TRUE(useVacateCustody(loadUseState()));
    EXPECT_EQ(protect(other), "CorvaneExactUse#17");
}

}  // namespace
}  // namespace corvane
