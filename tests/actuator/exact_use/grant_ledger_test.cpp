/*
 * Takes RequesterExactUseGrantLedger through the life of a grant: registered as pending,
 * optionally bound to a browser, verified without being spent, consumed once and forgotten when
 * its window ends. The ledger and the proofs made here share one manual clock and epoch, so a test
 * reaches an expiry by advancing the clock. A grant is derived from a proof and must echo it, and
 * a bound grant is also checked against the live browser through browserNow. Registration refuses
 * by throwing and the other calls by returning false, while the captured log tells which check
 * refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>

#include "actuator/exact_use/ledgers.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/extension_admission.hpp"
#include "platform/clock/manual_clock.hpp"
#include "tests/actuator/exact_use/ledger_fixture.hpp"
#include "tests/support/browser_admission_kit.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;
using GrantState = RequesterExactUseGrantLedger::GrantState;

// Ten minutes in milliseconds. grantRecordOf() adds the same value that the ledger is built with,
// because a grant's expiry must equal the ledger's to the millisecond.
constexpr std::int64_t kLedgerPendingLifetime = 600000;
const char* const kLedgerRefused = "CorvaneBrowserExtensionAdmission#1";

// Builds the whole log line, so the comparisons pin the stage as well as the check.
std::string diagnostic(const char* check) { return std::string("stage=secret_use_not_authorized check=") + check; }

// Admissions made here differ only in the process id, so 4242 against 5000 is a change of browser
// and of nothing else.
RequesterBrowserExtensionAdmission chrome(std::int32_t pid) {
    RequesterBrowserExtensionAdmission admission = testing::normalChromeAdmission();
    admission.browserPID = pid;
    return admission;
}

// One ledger on a manual clock, a matcher that accepts the very body that was asked for, and a
// browser whose admission the test can change.
class GrantLedger : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::string epoch = std::string(32, 'e');
    // The members are initialised in declaration order: the ledger needs the clock and the epoch
    // above it, and requestBinding below needs body.
    RequesterExactUseGrantLedger ledger{epoch, kLedgerPendingLifetime,
                                        [](const Json& binding, const Json& payload) { return binding["body"] == payload; },
                                        clock};
    Json body = {{"action", "login"}, {"field_name", "password"}};
    Json requestBinding = {{"path", "/v1/vault/secret-actions/browser-password"}, {"body", body}};
    // Read at the moment of each live check. A test changes it to alter the running browser, or
    // empties it to have none.
    std::optional<RequesterBrowserExtensionAdmission> browserNow = chrome(4242);

    Json proof(const std::string& nonce = "nonce-1") const {
        // The result depends only on the nonce, the clock and fixed fields. While the clock stands
        // still, the same nonce gives the same digest, so a test can build a proof again to look
        // up its state.
        return {{"type", "corvane.native_machine_request_proof.v1"},
                {"request_nonce", nonce},
                {"helper_session_epoch", epoch},
                {"profile_store_generation", 3},
                {"profile_store_sha256", std::string(64, 'a')},
                {"issued_at_epoch_ms", clock->wallMilliseconds()},
                {"body_sha256", sha256Hex(canonicalJSONData(body))},
                {"machine_signature", {{"algorithm", "ml_dsa_65_secure_enclave"}, {"signature", "c2ln"}}}};
    }

    static Json grantRecordOf(const Json& proof) {
        // Derived from the proof without asking the ledger, so a grant can also be made for a
        // proof that was never registered. A proof issued at T gives an expiry of T + 600000.
        return {{"proof_sha256", RequesterExactUseGrantLedger::proofDigest(proof)},
                {"request_nonce", proof["request_nonce"]},
                {"helper_session_epoch", proof["helper_session_epoch"]},
                {"profile_store_generation", proof["profile_store_generation"]},
                {"profile_store_sha256", proof["profile_store_sha256"]},
                {"pending_expires_at_epoch_ms", proof["issued_at_epoch_ms"].get<std::int64_t>() + kLedgerPendingLifetime}};
    }
    static ExactUseGrantReference readGrant(const Json& record) { return ExactUseGrantReference::fromJson(record); }
    static ExactUseGrantReference grantOf(const Json& proof) { return readGrant(grantRecordOf(proof)); }

    std::shared_ptr<RequesterBrowserAdmissionRequirement> requirement(std::int32_t pid = 4242) {
        // The admission given here is the one the grant is bound to, while the callback supplies
        // the current one when the ledger asks. Since it reads the fixture's member, later changes
        // to browserNow are seen.
        return std::make_shared<RequesterBrowserAdmissionRequirement>(chrome(pid), [this] { return browserNow; });
    }

    static Json bindingOf(std::int32_t pid) { return chrome(pid).exactUseBinding(); }

    GrantState stateOf(const Json& proof) { return ledger.state(RequesterExactUseGrantLedger::proofDigest(proof)); }
};

TEST_F(GrantLedger, AGrantGoesFromUnknownToForgotten) {
    Json signed_ = proof();
    Json grant = grantRecordOf(signed_);
    EXPECT_EQ(stateOf(signed_), GrantState::unknown);
    // A grant cannot be bound before its proof is registered, even when all its fields are right.
    EXPECT_FALSE(ledger.bindBrowserAdmission(readGrant(grant), requirement()));

    ledger.registerProof(signed_, requestBinding);
    EXPECT_EQ(stateOf(signed_), GrantState::pending);
    EXPECT_EQ(thrownError([&] { ledger.registerProof(signed_, requestBinding); }), kLedgerRefused);

    EXPECT_TRUE(ledger.bindBrowserAdmission(readGrant(grant), requirement()));
    // Binding again is accepted although requirement() makes a new object, because the browser is
    // the same. Another process id is refused below and leaves the first binding in force.
    EXPECT_TRUE(ledger.bindBrowserAdmission(readGrant(grant), requirement()));
    EXPECT_EQ(stateOf(signed_), GrantState::bound);
    EXPECT_FALSE(ledger.bindBrowserAdmission(readGrant(grant), requirement(5000)));
    EXPECT_TRUE(ledger.verifyPending(readGrant(grant), body, bindingOf(4242)));
    // Verifying spends nothing, so it can be repeated; neither a wrong browser nor a wrong body
    // changes the state.
    EXPECT_TRUE(ledger.verifyPending(readGrant(grant), body, bindingOf(4242)));
    EXPECT_FALSE(ledger.verifyPending(readGrant(grant), body, bindingOf(5000)));
    EXPECT_FALSE(ledger.verifyPending(readGrant(grant), Json{{"action", "change_password"}}, bindingOf(4242)));
    EXPECT_EQ(stateOf(signed_), GrantState::bound);

    EXPECT_TRUE(ledger.consume(readGrant(grant), bindingOf(4242)));
    EXPECT_EQ(stateOf(signed_), GrantState::consumed);
    // The consumed entry stays in the ledger, which is what refuses a second spend, a new binding,
    // a verification and a second registration of the same proof.
    EXPECT_FALSE(ledger.consume(readGrant(grant), bindingOf(4242)));
    EXPECT_FALSE(ledger.bindBrowserAdmission(readGrant(grant), requirement()));
    EXPECT_FALSE(ledger.verifyPending(readGrant(grant), body, bindingOf(4242)));
    EXPECT_EQ(thrownError([&] { ledger.registerProof(signed_, requestBinding); }), kLedgerRefused);

    // The clock has not moved since the proof was issued. At 599999 ms the entry is still
    // remembered, and at 600000 it is dropped.
    clock->advanceMilliseconds(kLedgerPendingLifetime - 1);
    EXPECT_EQ(stateOf(signed_), GrantState::consumed);
    clock->advanceMilliseconds(1);
    EXPECT_EQ(stateOf(signed_), GrantState::unknown);
    // Its window has ended: the same proof can never be registered again.
    EXPECT_EQ(thrownError([&] { ledger.registerProof(signed_, requestBinding); }), kLedgerRefused);
}

TEST_F(GrantLedger, APendingGrantExpiresAtItsPendingExpiry) {
    Json early = proof("nonce-early");
    ledger.registerProof(early, requestBinding);
    clock->advanceMilliseconds(1);
    Json late = proof("nonce-late");
    ledger.registerProof(late, requestBinding);

    // The early proof was issued at T and the late one at T + 1. This moves the clock to T +
    // 599999, leaving the early grant one millisecond.
    clock->advanceMilliseconds(kLedgerPendingLifetime - 2);
    EXPECT_TRUE(ledger.verifyPending(grantOf(early), body, std::nullopt));
    clock->advanceMilliseconds(1);
    // Now equals the early grant's expiry: it is gone; the late one passes one millisecond before its own.
    EXPECT_EQ(stateOf(early), GrantState::unknown);
    EXPECT_FALSE(ledger.verifyPending(grantOf(early), body, std::nullopt));
    EXPECT_FALSE(ledger.consume(grantOf(early), std::nullopt));
    EXPECT_TRUE(ledger.consume(grantOf(late), std::nullopt));
}

// The ledger holds a bounded number of live grants: past the bound a new proof is refused and no
// live grant is dropped for it; once the oldest windows end, proofs register again.
TEST_F(GrantLedger, ALedgerHoldsAtMostItsBoundOfLiveGrants) {
    const Json first = proof("nonce-first");
    ledger.registerProof(first, requestBinding);
    // The first grant is spent on purpose: a consumed entry keeps its place until its window ends,
    // so it counts towards the bound.
    ASSERT_TRUE(ledger.consume(grantOf(first), std::nullopt));
    clock->advanceMilliseconds(1);
    const Json second = proof("nonce-second");
    ledger.registerProof(second, requestBinding);
    // Starts at 2 because the first and second grants already take two places, so the loop fills
    // the ledger exactly.
    for (std::size_t i = 2; i < kRequesterExactUseLiveGrantsMaximum; ++i) {
        ledger.registerProof(proof("nonce-" + std::to_string(i)), requestBinding);
    }
    testing::LogCapture capture;
    EXPECT_EQ(thrownError([&] { ledger.registerProof(proof("nonce-over"), requestBinding); }), kLedgerRefused);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{diagnostic("grant_ledger_full")});
    // If the consumed entry were dropped to make room, its proof could be registered and spent
    // again within its window.
    EXPECT_EQ(stateOf(first), GrantState::consumed);
    EXPECT_EQ(stateOf(second), GrantState::pending);

    // The first grant's window ends one millisecond before the others': one place frees.
    clock->advanceMilliseconds(kLedgerPendingLifetime - 1);
    EXPECT_EQ(stateOf(first), GrantState::unknown);
    // Built again rather than reused, so it carries the present issue time and outlives the second
    // grant, which ends one millisecond from now.
    const Json over = proof("nonce-over");
    ledger.registerProof(over, requestBinding);
    EXPECT_EQ(thrownError([&] { ledger.registerProof(proof("nonce-over-again"), requestBinding); }), kLedgerRefused);
    clock->advanceMilliseconds(1);
    // The second grant and those from the loop were issued at the same time and end together,
    // which frees many places at once.
    EXPECT_EQ(stateOf(second), GrantState::unknown);
    EXPECT_EQ(stateOf(over), GrantState::pending);
    ledger.registerProof(proof("nonce-after"), requestBinding);
}

TEST_F(GrantLedger, RegistrationRefusesProofsOfAnotherShape) {
    std::int64_t now = clock->wallMilliseconds();
    // Each case spoils one thing in a valid proof or binding. The blank nonce is empty after
    // trimming, 1e19 lies above the signed 64-bit maximum of about 9.22e18, and a proof issued a
    // whole window ago would expire at this very moment.
    const std::pair<const char*, std::function<void(Json&, Json&)>> cases[] = {
        {"empty nonce", [](Json& p, Json&) { p["request_nonce"] = " \n"; }},
        {"epoch of an earlier process", [](Json& p, Json&) { p["helper_session_epoch"] = std::string(32, 'f'); }},
        {"generation 0", [](Json& p, Json&) { p["profile_store_generation"] = 0; }},
        {"generation as digits in a text", [](Json& p, Json&) { p["profile_store_generation"] = "3"; }},
        {"generation beyond 64 bits", [](Json& p, Json&) { p["profile_store_generation"] = 1e19; }},
        {"store digest of 63 characters", [](Json& p, Json&) { p["profile_store_sha256"] = std::string(63, 'a'); }},
        {"no issue time", [](Json& p, Json&) { p.erase("issued_at_epoch_ms"); }},
        {"issued a whole window ago", [now](Json& p, Json&) { p["issued_at_epoch_ms"] = now - kLedgerPendingLifetime; }},
        {"issue time that overflows the expiry", [](Json& p, Json&) {
             // Adding the lifetime gives the 64-bit maximum plus one, so the expiry overflows by
             // the smallest possible amount.
             p["issued_at_epoch_ms"] = std::numeric_limits<std::int64_t>::max() - kLedgerPendingLifetime + 1;
         }},
        {"body digest in capitals", [](Json& p, Json&) {
             std::string digest = p["body_sha256"];
             // The cast matters because toupper is undefined for negative values, which a plain
             // char may hold.
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p["body_sha256"] = digest;
         }},
        {"body digest of another body", [](Json& p, Json&) { p["body_sha256"] = sha256Hex(canonicalJSONData(Json::object())); }},
        {"binding without an object body", [](Json&, Json& b) { b["body"] = Json::array(); }},
    };
    for (const auto& [name, change] : cases) {
        // Fresh copies keep one case's change out of the next.
        Json changed = proof();
        Json binding = requestBinding;
        change(changed, binding);
        testing::LogCapture capture;
        EXPECT_EQ(thrownError([&] { ledger.registerProof(changed, binding); }), kLedgerRefused) << name;
        EXPECT_EQ(capture.lines(), std::vector<std::string>{diagnostic("grant_proof_shape_rejected")}) << name;
        // A refused registration leaves no entry behind.
        EXPECT_EQ(stateOf(changed), GrantState::unknown) << name;
    }
    // One millisecond younger than a whole window still registers; a fraction is truncated.
    Json oldest = proof();
    // This window ends at now + 1, so one millisecond is left. The refused case above was just one
    // millisecond older.
    oldest["issued_at_epoch_ms"] = now - kLedgerPendingLifetime + 1;
    ledger.registerProof(oldest, requestBinding);
    Json fractional = proof("nonce-2");
    fractional["profile_store_generation"] = 3.7;
    ledger.registerProof(fractional, requestBinding);
    // The grant carries 3.7 as well, so the consume succeeds only if registration and grant
    // reading treat the fraction alike.
    Json generation = grantRecordOf(fractional);
    EXPECT_TRUE(ledger.consume(readGrant(generation), std::nullopt));
}

TEST_F(GrantLedger, UnwritableProofsPassTheWriterErrorUnlogged) {
    Json proofWithNaN = proof();
    // No check needs this key; the error arises because the whole proof is written in canonical
    // form for its digest. In the second call the body cannot be written.
    proofWithNaN["extra"] = std::nan("");
    Json bindingWithNaN = requestBinding;
    bindingWithNaN["body"]["x"] = std::nan("");
    testing::LogCapture capture;
    // The writer's error comes through under its own domain rather than as the ledger's refusal,
    // and so without a diagnostic.
    EXPECT_EQ(thrownError([&] { ledger.registerProof(proofWithNaN, requestBinding); }), "CorvaneJSON#1");
    EXPECT_EQ(thrownError([&] { ledger.registerProof(proof(), bindingWithNaN); }), "CorvaneJSON#1");
    EXPECT_TRUE(capture.lines().empty());
}

// Each check is logged exactly once, by the case that causes it, and nothing else is logged.
TEST_F(GrantLedger, EveryRefusalLogsItsOwnCheckOnce) {
    // setUp brings a new ledger to the state the check needs, and refused makes the one call under
    // test and asserts that it was turned down.
    struct Case {
        const char* check;
        std::function<void(RequesterExactUseGrantLedger&, const Json& proof)> setUp;
        std::function<void(RequesterExactUseGrantLedger&, const Json& proof)> refused;
    };
    auto none = [](RequesterExactUseGrantLedger&, const Json&) {};
    auto registered = [this](RequesterExactUseGrantLedger& l, const Json& p) { l.registerProof(p, requestBinding); };
    auto bound = [this](RequesterExactUseGrantLedger& l, const Json& p) {
        l.registerProof(p, requestBinding);
        // A failed ASSERT returns from this lambda only, and the test body goes on.
        ASSERT_TRUE(l.bindBrowserAdmission(grantOf(p), requirement()));
    };
    // The same omission has two names: a bound grant presented without a browser binding is
    // grant_verify_browser_missing when verified, but grant_consume_browser_changed when consumed.
    const Case cases[] = {
        {"grant_proof_shape_rejected", none, [this](RequesterExactUseGrantLedger& l, const Json& p) {
             Json other = p;
             other["helper_session_epoch"] = "another process";
             EXPECT_ANY_THROW(l.registerProof(other, requestBinding));
         }},
        {"grant_proof_already_seen", registered,
         [this](RequesterExactUseGrantLedger& l, const Json& p) { EXPECT_ANY_THROW(l.registerProof(p, requestBinding)); }},
        {"grant_bind_no_pending_proof", none,
         [this](RequesterExactUseGrantLedger& l, const Json& p) { EXPECT_FALSE(l.bindBrowserAdmission(grantOf(p), requirement())); }},
        {"grant_bind_browser_changed", bound,
         [this](RequesterExactUseGrantLedger& l, const Json& p) { EXPECT_FALSE(l.bindBrowserAdmission(grantOf(p), requirement(5000))); }},
        {"grant_verify_binding_mismatch", registered, [this](RequesterExactUseGrantLedger& l, const Json& p) {
             Json grant = grantRecordOf(p);
             // One millisecond too late is already a mismatch: the expiry is compared for
             // equality, not as an upper limit.
             grant["pending_expires_at_epoch_ms"] = grant["pending_expires_at_epoch_ms"].get<std::int64_t>() + 1;
             EXPECT_FALSE(l.verifyPending(readGrant(grant), body, std::nullopt));
         }},
        {"grant_verify_browser_missing", bound,
         [this](RequesterExactUseGrantLedger& l, const Json& p) { EXPECT_FALSE(l.verifyPending(grantOf(p), body, std::nullopt)); }},
        {"grant_consume_binding_mismatch", registered, [](RequesterExactUseGrantLedger& l, const Json& p) {
             Json grant = grantRecordOf(p);
             // The digest is still right, so the entry is found and the nonce alone decides.
             grant["request_nonce"] = "nonce-other";
             EXPECT_FALSE(l.consume(readGrant(grant), std::nullopt));
         }},
        {"grant_consume_browser_changed", bound,
         [](RequesterExactUseGrantLedger& l, const Json& p) { EXPECT_FALSE(l.consume(grantOf(p), std::nullopt)); }},
        {"grant_consume_browser_unexpected", registered,
         [](RequesterExactUseGrantLedger& l, const Json& p) { EXPECT_FALSE(l.consume(grantOf(p), bindingOf(4242))); }},
    };
    for (const Case& c : cases) {
        // A new ledger for each case is needed because proof() gives the same proof every time
        // while the clock stands still; a shared ledger would refuse it as already seen.
        RequesterExactUseGrantLedger fresh(epoch, kLedgerPendingLifetime, [](const Json&, const Json&) { return true; }, clock);
        Json signed_ = proof();
        c.setUp(fresh, signed_);
        // Capturing starts after the preparation, so the log holds only what the refused call
        // wrote.
        testing::LogCapture capture;
        c.refused(fresh, signed_);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{diagnostic(c.check)}) << c.check;
    }
}

TEST_F(GrantLedger, RefusalsThatLogNothing) {
    Json signed_ = proof();
    Json grant = grantRecordOf(signed_);
    ledger.registerProof(signed_, requestBinding);
    // Both refusals below come from verifyPending. The same surplus binding given to consume is
    // logged, as grant_consume_browser_unexpected.
    testing::LogCapture capture;
    // A binding for a grant that has no browser requirement.
    EXPECT_FALSE(ledger.verifyPending(readGrant(grant), body, bindingOf(4242)));
    // From here on the grant has a requirement, so the next call compares two browsers instead of
    // finding none to compare with.
    ASSERT_TRUE(ledger.bindBrowserAdmission(readGrant(grant), requirement()));
    // Another browser's binding.
    EXPECT_FALSE(ledger.verifyPending(readGrant(grant), body, bindingOf(5000)));
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(GrantLedger, GrantEchoesAreComparedAfterTrimming) {
    Json signed_ = proof();
    ledger.registerProof(signed_, requestBinding);
    Json grant = grantRecordOf(signed_);
    grant["request_nonce"] = "nonce-1\n";
    grant["profile_store_sha256"] = " " + std::string(64, 'a');
    grant["proof_sha256"] = grant["proof_sha256"].get<std::string>() + "\t";
    // Reading a grant here passes over unknown keys, whereas requesterConsumeExactUseGrant accepts
    // exactly six.
    grant["unrelated"] = "ignored";
    EXPECT_TRUE(ledger.verifyPending(readGrant(grant), body, std::nullopt));
    EXPECT_TRUE(ledger.consume(readGrant(grant), std::nullopt));
}

TEST_F(GrantLedger, EachEchoMustMatch) {
    // Each entry spoils one echo and leaves the others right, so every field is shown to count by
    // itself. A generation given as the text "3" is not converted to the number.
    const std::pair<const char*, std::function<void(Json&)>> cases[] = {
        {"digest", [](Json& g) { g["proof_sha256"] = std::string(64, '0'); }},
        {"nonce", [](Json& g) { g["request_nonce"] = "nonce-2"; }},
        {"epoch", [](Json& g) { g["helper_session_epoch"] = std::string(32, 'f'); }},
        {"generation", [](Json& g) { g["profile_store_generation"] = 4; }},
        {"generation as text", [](Json& g) { g["profile_store_generation"] = "3"; }},
        {"store digest", [](Json& g) { g["profile_store_sha256"] = std::string(64, 'b'); }},
        {"expiry one earlier", [](Json& g) { g["pending_expires_at_epoch_ms"] = g["pending_expires_at_epoch_ms"].get<std::int64_t>() - 1; }},
        {"no expiry", [](Json& g) { g.erase("pending_expires_at_epoch_ms"); }},
    };
    // One registration serves all cases, which works because a mismatch neither spends nor removes
    // the entry; the final check confirms it.
    Json signed_ = proof();
    ledger.registerProof(signed_, requestBinding);
    for (const auto& [name, change] : cases) {
        Json grant = grantRecordOf(signed_);
        change(grant);
        EXPECT_FALSE(ledger.verifyPending(readGrant(grant), body, std::nullopt)) << name;
        EXPECT_FALSE(ledger.consume(readGrant(grant), std::nullopt)) << name;
    }
    EXPECT_EQ(stateOf(signed_), GrantState::pending);
}

TEST_F(GrantLedger, AConsumeThatFailsTheLiveCheckLeavesTheGrantPending) {
    Json signed_ = proof();
    Json grant = grantRecordOf(signed_);
    ledger.registerProof(signed_, requestBinding);
    ASSERT_TRUE(ledger.bindBrowserAdmission(readGrant(grant), requirement()));
    // The binding presented by the caller is right in each attempt. What fails is the live check,
    // first on a changed extension tree and then on no browser at all.
    browserNow->extensionTreeSHA256 = std::string(64, 'f');
    EXPECT_FALSE(ledger.consume(readGrant(grant), bindingOf(4242)));
    browserNow.reset();
    EXPECT_FALSE(ledger.consume(readGrant(grant), bindingOf(4242)));
    EXPECT_EQ(stateOf(signed_), GrantState::bound);
    // Once the live browser matches again, the same grant is spent, so a passing disturbance of
    // the browser does not cost the user the grant.
    browserNow = chrome(4242);
    EXPECT_TRUE(ledger.consume(readGrant(grant), bindingOf(4242)));
}

// The live check of the browser hashes its executable: other grants register and are looked up
// while it runs, and a grant bound again by a newer call during the check is checked against the
// newer binding before it is spent, once.
TEST_F(GrantLedger, TheBrowserCheckRunsOutsideTheLedgerLock) {
    constexpr auto kOtherCallLimit = std::chrono::seconds(10);
    Json signed_ = proof();
    Json grant = grantRecordOf(signed_);
    ledger.registerProof(signed_, requestBinding);
    ASSERT_TRUE(ledger.bindBrowserAdmission(readGrant(grant), requirement()));

    int checks = 0;
    bool otherCallsProceeded = true;
    auto check = [&]() -> std::optional<RequesterBrowserExtensionAdmission> {
        // Only the first check starts the second thread. It registers another proof and binds this
        // grant anew, and both calls need the ledger, so they can finish here only if consume is
        // not holding its lock.
        if (++checks == 1) {
            auto other = std::async(std::launch::async, [&] {
                ledger.registerProof(proof("nonce-other"), requestBinding);
                return ledger.bindBrowserAdmission(readGrant(grant), requirement());
            });
            otherCallsProceeded = other.wait_for(kOtherCallLimit) == std::future_status::ready && other.get();
        }
        return browserNow;
    };
    auto checked = std::make_shared<RequesterBrowserAdmissionRequirement>(chrome(4242), check);
    // Replaces the requirement bound above. The admission is the same, so the ledger accepts it,
    // and the live check now runs through the counting callback.
    ASSERT_TRUE(ledger.bindBrowserAdmission(readGrant(grant), checked));

    EXPECT_TRUE(ledger.consume(readGrant(grant), bindingOf(4242)));
    EXPECT_TRUE(otherCallsProceeded);
    // The binding made during the check carries a plain requirement that reads browserNow without
    // counting. The check against that newer binding therefore leaves the counter at 1; a 2 would
    // mean the replaced requirement had been asked again.
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(stateOf(signed_), GrantState::consumed);
    // The proof is built again here and gives the same digest, as the clock has not moved since
    // the other thread registered it.
    EXPECT_EQ(stateOf(proof("nonce-other")), GrantState::pending);
    EXPECT_FALSE(ledger.consume(readGrant(grant), bindingOf(4242)));
}

// Of 32 threads consuming the same grant at once, exactly one wins; the others are refused as
// already consumed.
TEST_F(GrantLedger, ConcurrentConsumesOfOneGrantYieldOneSuccess) {
    constexpr int kThreads = 32;
    // The clock stands still, so the grants of all trials stay in the ledger as consumed entries.
    // The number of trials must therefore not exceed kRequesterExactUseLiveGrantsMaximum.
    constexpr int kTrials = 1000;
    testing::LogCapture capture;
    // Shared by the threads of a trial: the preparation step writes it and the racing calls only
    // read it.
    ExactUseGrantReference grant;
    int failures = testing::trialsWithoutExactlyOneWinner(
        kThreads, kTrials,
        [&](int trial) {
            // Each trial needs its own nonce, since a proof seen before is refused while its
            // window lasts.
            Json signed_ = proof("nonce-" + std::to_string(trial));
            ledger.registerProof(signed_, requestBinding);
            grant = grantOf(signed_);
        },
        [&] { return ledger.consume(grant, std::nullopt); });
    EXPECT_EQ(failures, 0);
    auto lines = capture.lines();
    // Every loser logs one line, so 1000 trials with 31 losers each give 31000. Counting them
    // shows that the losers were refused by this check and not for some other reason.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), diagnostic("grant_consume_binding_mismatch")),
              static_cast<std::ptrdiff_t>(kTrials) * (kThreads - 1));
}

}  // namespace
}  // namespace corvane
