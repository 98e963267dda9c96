/*
 * Tests the two calls that spend a single-use grant: opening a sealed package for the worker, and
 * authorizing a browser action that needs no package. A test builds a payload, has the fixture
 * authorize it, which leaves a grant in the bound state, and then makes the call. A call refused
 * by the checks leaves the grant bound, while a failure during decryption comes after the grant
 * was consumed, so a retry gets CorvaneExactUse#40. Further tests open values directly under the
 * vault key and watch which keys are wiped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/exact_use/grant_consumption.hpp"
#include "actuator/exact_use/key_wipe.hpp"
#include "actuator/exact_use/package_opening.hpp"
#include "actuator/exact_use/package_verification.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "tests/actuator/exact_use/release_fixture.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using GrantState = RequesterExactUseGrantLedger::GrantState;
using testing::thrownError;

// What the key wipes leave behind, per key, as the test-build observer reports it.
class WipedKeys {
public:
    // The observer keeps a pointer to this object, so the object must stay where it was built
    // until the destructor unregisters it. The key arrives as a span that owns nothing, hence the
    // copy of its bytes.
    WipedKeys() {
        setWipedKeyObserverForTesting([this](std::string_view role, std::span<const std::uint8_t> key) {
            seen.emplace_back(std::string(role), Bytes(key.begin(), key.end()));
        });
    }
    ~WipedKeys() { setWipedKeyObserverForTesting(nullptr); }

    // True when exactly these roles were wiped, each a full 32-byte buffer now all zeros.
    bool wiped(const std::vector<std::string>& roles) const {
        // Roles are compared as a sequence, so order and repeats count: {"vault_key", "item_key"}
        // does not match a run that wiped the item key first.
        std::vector<std::string> seenRoles;
        for (const auto& [role, bytes] : seen) {
            if (bytes.size() != 32 || std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
                return false;
            }
            seenRoles.push_back(role);
        }
        return seenRoles == roles;
    }

    std::vector<std::pair<std::string, Bytes>> seen;
};

class PackageOpening : public testing::ReleaseFixture {
protected:
    // The sealed package's sources are merged in before authorization, so the proof is issued for
    // a payload that already carries this package.
    Json login(const testing::ProtectedPackageSpec& sealed, const Json& extra = Json::object()) {
        Json payload = workerPayload("login", extra);
        payload.update(testing::sealedPackageUseSources(sealed, custody));
        return authorizeForWorker(payload);
    }
    static std::string open(const Json& payload) {
        return thrownError([&] { useOpenPackage(payload["authorized_open_request"], payload, destinationContext()); });
    }

    testing::ProtectedPackageSpec spec;
};

TEST_F(PackageOpening, OpensTheValueOnceForTheWorkerAndSpendsTheGrant) {
    Json payload = login(spec);
    Json reply = useOpenPackage(payload["authorized_open_request"], payload, destinationContext());
    EXPECT_EQ(reply, (Json{{"authorized", true},
                           {"secretValue", spec.value},
                           {"package_sha256", payload["authorized_open_request"]["package_sha256"]}}));
    EXPECT_EQ(grantState(), GrantState::consumed);
    EXPECT_EQ(open(payload), "CorvaneExactUse#40") << "a second attempt";
}

TEST_F(PackageOpening, RefusesARequestThePayloadDoesNotAuthorizeAndLeavesTheGrantPending) {
    Json payload = login(spec);
    Json request = payload["authorized_open_request"];
    // This request carries the login's own proof and is built from the same custody, which leaves
    // the package as the difference that gets it refused.
    testing::ProtectedPackageSpec otherSpec;
    otherSpec.packageID = "pkg_kit_other";
    Json other = testing::exactUseOpenRequest(testing::sealedPackageUseSources(otherSpec, custody), "current_password",
                                              request["exact_use_proof"]);
    Json generate = authorizeForWorker(workerPayload("generate_password"));
    // The generation's own proof and proof hash are put in, so the request and the payload it is
    // opened under agree on them. It is still refused, because a password generation does not
    // authorize a package.
    Json generateRequest = other;
    generateRequest["exact_use_proof"] = generate["exact_use_proof"];
    generateRequest["exact_use_proof_sha256"] = generate["exact_use_proof_sha256"];

    // Erasing the proof also leaves ten keys instead of eleven, yet the row expects 12 and not 37:
    // the proof is looked at before the shape. The twelve-key request has the right proof and so
    // gets as far as 37.
    Json withoutProof = request;
    withoutProof.erase("exact_use_proof");
    Json nullProof = request;
    nullProof["exact_use_proof"] = nullptr;
    Json twelfthKey = request;
    twelfthKey["note"] = 1;
    const std::vector<std::tuple<const char*, Json, Json, const char*>> refused{
        {"no exact-use proof", withoutProof, payload, "12"},
        {"a null exact-use proof", nullProof, payload, "12"},
        {"another package of the same vault", other, payload, "12"},
        {"a package under a password generation", generateRequest, generate, "12"},
        {"an open request with a twelfth key", twelfthKey, payload, "37"},
    };
    for (const auto& [name, openRequest, under, code] : refused) {
        EXPECT_EQ(thrownError([&] { useOpenPackage(openRequest, under, destinationContext()); }),
                  std::string("CorvaneExactUse#") + code)
            << name;
    }
    // grantState() follows the latest authorization, which here is the generation's; the login's
    // grant is checked by opening its package after all the refusals.
    EXPECT_EQ(grantState(), GrantState::bound) << "the generation's grant";
    EXPECT_EQ(open(payload), "") << "the login's grant was still pending";
}

TEST_F(PackageOpening, AValueThatFailsAfterTheGrantWasSpentLeavesItSpent) {
    testing::ProtectedPackageSpec notText = spec;
    // The byte 0xC3 starts a two-byte UTF-8 sequence and nothing follows it, so the value decrypts
    // but is not text. The first attempt reports that as 15, and the second finds the grant
    // already spent.
    notText.value = "caf\xc3";
    Json payload = login(notText);
    EXPECT_EQ(open(payload), "CorvaneExactUse#15");
    EXPECT_EQ(open(payload), "CorvaneExactUse#40");

    // A ciphertext altered before the core signed the revision: every digest agrees, the box does not.
    Json sources = testing::sealedPackageUseSources(spec, custody);
    Json package = sources["secret_package"];
    std::string ciphertext = package["ciphertext"];
    // The swap changes the character whatever it was: an 'A' becomes 'B', and anything else
    // becomes 'A'.
    ciphertext[0] = ciphertext[0] == 'A' ? 'B' : 'A';
    package["ciphertext"] = ciphertext;
    // The revision has to be made from the altered package. One made earlier would describe the
    // old ciphertext, and the test would no longer show a failure in the decryption itself.
    Json revision = testing::revisionPayloadFor(package, custody, testing::RevisionWriter::authorizerDevice);
    Json altered = workerPayload("login");
    altered.update(testing::packageUseSources(package, revision, testing::signRevisionProof(revision, custody), custody));
    altered = authorizeForWorker(altered);
    EXPECT_EQ(open(altered), "CorvaneCrypto#6");
    EXPECT_EQ(grantState(), GrantState::consumed);
}

TEST_F(PackageOpening, TheVaultKeyAndItemKeyAreWipedOnEveryWayOut) {
    {
        // Each block has its own observer, so wipes from one outcome cannot be counted in the
        // next.
        WipedKeys keys;
        Json payload = login(spec);
        EXPECT_EQ(open(payload), "");
        EXPECT_TRUE(keys.wiped({"item_key", "vault_key"})) << "after a success";
    }
    {
        WipedKeys keys;
        testing::ProtectedPackageSpec notText = spec;
        notText.packageID = "pkg_not_text";
        notText.value = "\xff\xfe";
        EXPECT_EQ(open(login(notText)), "CorvaneExactUse#15");
        EXPECT_TRUE(keys.wiped({"item_key", "vault_key"})) << "after a value that is not text";
    }
    {
        WipedKeys keys;
        Json package = testing::sealProtectedPackage(spec, custody);
        package["nonce"] = useEncode(Bytes(12, 0));
        // This calls the inner step directly with the fixture's own vault key. That key stays with
        // the caller, so only the item key is expected among the wipes.
        EXPECT_EQ(thrownError([&] { useOpenValueUnderVaultKey(package, package["aad"], custody.vaultKey); }),
                  "CorvaneCrypto#6");
        EXPECT_TRUE(keys.wiped({"item_key"})) << "after a value that does not authenticate";
    }
}

TEST_F(PackageOpening, RefusesAWrappedItemKeyThatDoesNotNameThePackage) {
    Json package = testing::sealProtectedPackage(spec, custody);
    auto changed = [&](const std::function<void(Json&)>& edit) {
        Json copy = package;
        edit(copy);
        return copy;
    };
    testing::ProtectedPackageSpec latin1 = spec;
    // The byte 0xFC cannot occur in UTF-8. The package is otherwise sealed properly, so it passes
    // the checks that give 14, decrypts, and fails only as text with 15.
    latin1.value = "gr\xfc\xdf";
    // The epoch must be a JSON number: the text "1" is refused just like a missing epoch and is
    // not converted.
    const std::vector<std::tuple<const char*, Json, const char*>> refused{
        {"no wrapped item key", changed([](Json& p) { p.erase("wrapped_item_key"); }), "14"},
        {"a wrapped item key that is a text", changed([](Json& p) { p["wrapped_item_key"] = "wrap"; }), "14"},
        {"another wrap algorithm", changed([](Json& p) { p["wrapped_item_key"]["algorithm"] = "aes_gcm"; }), "14"},
        {"another vault", changed([](Json& p) { p["wrapped_item_key"]["vault_id"] = "vault_other"; }), "14"},
        {"no epoch", changed([](Json& p) { p["wrapped_item_key"].erase("vault_key_epoch"); }), "14"},
        {"an epoch in text", changed([](Json& p) { p["wrapped_item_key"]["vault_key_epoch"] = "1"; }), "14"},
        {"a value in Latin-1", testing::sealProtectedPackage(latin1, custody), "15"},
    };
    for (const auto& [name, refusedPackage, code] : refused) {
        EXPECT_EQ(thrownError([&] { useOpenValueUnderVaultKey(refusedPackage, package["aad"], custody.vaultKey); }),
                  std::string("CorvaneExactUse#") + code)
            << name;
    }
    // Without "item_revision" the item key opens only if it was wrapped under revision 0.
    Json noRevision = package;
    noRevision["aad"].erase("item_revision");
    // The missing revision is not refused as a malformed package with 14; it shows up as a failure
    // of the cryptography.
    EXPECT_EQ(thrownError([&] { useOpenValueUnderVaultKey(noRevision, noRevision["aad"], custody.vaultKey); }),
              "CorvaneCrypto#6");
}

// A custody reset that lands while the worker's call is being checked, after its checks read the
// exact-use state and before the grant is spent (the test build's hook runs the reset there, on the
// keychain records the checks read), opens nothing and leaves the grant pending.
TEST_F(PackageOpening, ACustodyResetLandingBeforeTheGrantIsSpentOpensNothing) {
    const Json payload = login(spec);
    // Copied now because the next authorization replaces requestProof with the generation's proof.
    const Json loginGrant = requestProof;
    const Json generation = authorizeForWorker(workerPayload("generate_password"), "job_2");
    const Json generationRequest{
        {"job_id", "job_2"}, {"payload", generation}, {"observed_browser_context", destinationContext()}};
    struct Call {
        const char* name;
        std::function<void()> call;
        Json grant;
    };
    const std::vector<Call> calls{
        {"a package's opening",
         [&] { useOpenPackage(payload["authorized_open_request"], payload, destinationContext()); }, loginGrant},
        {"a generation's authorization", [&] { useAuthorizeBrowserAction(generationRequest); }, requestProof},
    };
    // Looks a grant up by the digest of its own proof, since two grants are live here and
    // grantState() follows only the latest.
    auto state = [](const Json& grant) {
        return requesterExactUseGrantLedger().state(RequesterExactUseGrantLedger::proofDigest(grant));
    };
    for (const Call& c : calls) {
        // The hook expects its reset to remove custody, so custody must be in place when the call
        // starts.
        custody.install();
        setBeforeGrantConsumptionForTesting([] { EXPECT_TRUE(resetExactUseCustody().custodyRemoved); });
        EXPECT_EQ(thrownError(c.call), "CorvaneExactUse#40") << c.name;
        // Cleared before the retry, which would otherwise have its custody reset as well.
        setBeforeGrantConsumptionForTesting(nullptr);
        EXPECT_EQ(state(c.grant), GrantState::bound) << c.name;
        // Custody back as it was, the same call goes through under the grant the reset left pending.
        custody.install();
        EXPECT_EQ(thrownError(c.call), "") << c.name;
        EXPECT_EQ(state(c.grant), GrantState::consumed) << c.name;
    }
}

class BrowserActionAuthorization : public testing::ReleaseFixture {
protected:
    // The reply is compared only if the call returns; after a throw the comparison is skipped and
    // the error text is the result.
    static std::string authorize(const Json& request) {
        return thrownError([&] { EXPECT_EQ(useAuthorizeBrowserAction(request), (Json{{"authorized", true}})); });
    }
    static Json requestFor(const Json& payload) {
        return Json{{"job_id", "job_1"}, {"payload", payload}, {"observed_browser_context", destinationContext()}};
    }
};

TEST_F(BrowserActionAuthorization, AuthorizesAGenerationOnceAndArmsItsWriteback) {
    Json plan{{"item_id", "item_kit"}, {"item_revision", 4}};
    Json payload = authorizeForWorker(workerPayload("generate_password", Json{{"writeback_plan", plan}}));
    EXPECT_EQ(authorize(requestFor(payload)), "");
    EXPECT_EQ(grantState(), GrantState::consumed);
    EXPECT_EQ(authorize(requestFor(payload)), "CorvaneExactUse#40");
    // The writeback is still armed after the refused second authorization, so that refusal does
    // not take back what the first one granted.
    EXPECT_EQ(thrownError([&] {
                  useWritebackAuthorizationLedger().consume(payload["exact_use_proof"], payload, "job_1",
                                                            destinationContext());
              }),
              "");

    Json capture = authorizeForWorker(workerPayload("capture_secret"));
    EXPECT_EQ(authorize(requestFor(capture)), "");
    EXPECT_EQ(thrownError([&] {
                  useWritebackAuthorizationLedger().consume(capture["exact_use_proof"], capture, "job_1",
                                                            destinationContext());
              }),
              "CorvaneExactUse#41")
        << "no writeback plan, no writeback";
}

TEST_F(BrowserActionAuthorization, RefusesARequestOfAnotherShapeOrAction) {
    Json payload = authorizeForWorker(workerPayload("generate_password"));
    Json request = requestFor(payload);
    auto changed = [&](const std::function<void(Json&)>& edit) {
        Json copy = request;
        edit(copy);
        return copy;
    };
    // The proof in this copy was issued for a generation and no longer fits the payload. The row
    // still expects 41, so the action is checked before the proof.
    Json login = payload;
    login["browser_action"] = "login";
    const std::vector<std::pair<const char*, Json>> refused{
        {"a fourth key", changed([&](Json& r) { r["exact_use_proof"] = payload["exact_use_proof"]; })},
        {"no observed context", changed([](Json& r) { r.erase("observed_browser_context"); })},
        {"a payload that is a list", changed([](Json& r) { r["payload"] = Json::array(); })},
        {"an observed context that is null", changed([](Json& r) { r["observed_browser_context"] = nullptr; })},
        {"a login, before its proof is looked at", changed([&](Json& r) { r["payload"] = login; })},
        {"a fill of no known action", changed([&](Json& r) { r["payload"]["browser_action"] = "fill"; })},
    };
    for (const auto& [name, refusedRequest] : refused) EXPECT_EQ(authorize(refusedRequest), "CorvaneExactUse#41") << name;
    // Shape and action are valid here, so the request gets past 41 and fails on the job, for which
    // the proof was not issued.
    EXPECT_EQ(authorize(changed([](Json& r) { r["job_id"] = "job_2"; })), "CorvaneExactUse#38") << "another job";
    EXPECT_EQ(grantState(), GrantState::bound);
    // The unchanged request goes through last, which shows that none of the refusals used up the
    // grant.
    EXPECT_EQ(authorize(request), "");
}

}  // namespace
}  // namespace corvane
