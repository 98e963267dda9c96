/*
 * Exercises the step that turns a pending setup record and a signed authorization into an active
 * record. The fixture derives both sides from one enrollment bootstrap, and the tests then bend a
 * copy of either side before calling verifySetupAuthorizationAgainstPending. That call throws on
 * refusal and otherwise returns the pending record with its vault pins brought up to date. A
 * refusal with a reason code reaches the caller as one generic error, so the tests read the reason
 * from the captured log. The verified record, together with the same authorization, then feeds
 * requesterActiveLifecycleRecord.
 */
#include <gtest/gtest.h>

#include <functional>

#include "actuator/custody/setup_authorization.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/setup_authorization_kit.hpp"
#include "tests/support/thrown_error.hpp"
#include "tests/support/vault_key_certificate_kit.hpp"

namespace corvane {
namespace {

using testing::SetupAuthorizationKit;
using testing::thrownError;

// Error domain and code in the form thrownError gives them. It gives an empty string when nothing
// was thrown, so a single comparison covers both acceptance and refusal.
const std::string kAuthorizationRefused = "CorvaneRequesterLifecycle#1";

// A verified pending record as the setup writes it; its claim is not looked at here.
Json pendingRecord(const testing::EnrollmentBootstrapKit& bootstrap, std::int64_t now) {
    const Json& invitation = bootstrap.invitation;
    // Both machine keys are generated anew on each call, so expected ids have to come from the
    // record or the kit, never from constants. The record is valid for 600000 ms, ten minutes from
    // now. The release sequence is 4, which is why the case that sends 5 is a mismatch.
    Json record{{"version", 1},
                {"state", "setup_pending"},
                {"machine_identity_public_key", standardBase64Encode(crypto::mlDsa65GenerateKeyPair().publicKey)},
                {"secret_unwrap_public_key", standardBase64Encode(crypto::mlKem768GenerateKeyPair().publicKey)},
                {"signer_public_key", invitation["signer_public_key"]},
                {"signer_key_id", invitation["signing_key_id"]},
                {"signer_key_fingerprint", invitation["signing_key_fingerprint"]},
                {"setup_artifact_sha256", bootstrap.artifactDigest()},
                {"requester_claim", Json{{"type", "corvane.requester_enrollment_claim.v1"}}},
                {"requester_claim_sha256", sha256Hex(std::string_view("claim"))},
                {"issued_at_epoch_ms", now},
                {"expires_at_epoch_ms", now + 600000},
                {"approved_profiles", Json::array()},
                {"consumed_action_authorizations", Json::array()},
                {"requester_runtime_digest", "runtime-digest"},
                {"requester_runtime_manifest_sha256", "runtime-manifest"},
                {"requester_runtime_release_sequence", 4},
                {"requester_runtime_receipt_carrier_sha256", std::string(64, 'c')},
                {"requester_runtime_receipt_carrier_cdhash", std::string(40, 'd')},
                {"requester_runtime_receipt_resource_sha256", std::string(64, 'e')},
                {"vault_pins", Json::object()}};
    // These keys have the same name in the invitation and in the record. Two of the signer fields
    // above do not (signing_key_id becomes signer_key_id), so they cannot go through this loop.
    for (const char* key : {"bootstrap_token_id", "tenant_id", "vault_id", "core_base_url", "machine_display_name",
                            "setup_mode", "signer_device_id", "ceremony_nonce"}) {
        record[key] = invitation[key];
    }
    return record;
}

// Member order matters, because C++ initializes members as declared: the record is stamped with
// the time of clock_ and filled from bootstrap_, and kit_ then reads the finished pending_.
// GoogleTest builds a new fixture for each test, so edits to pending_ or kit_ stay within one
// test.
class SetupAuthorization : public ::testing::Test {
protected:
    testing::InstalledManualClock clock_;
    testing::EnrollmentBootstrapKit bootstrap_;
    Json pending_ = pendingRecord(bootstrap_, clock_.nowMilliseconds());
    SetupAuthorizationKit kit_{bootstrap_.signerKey, pending_};
};

// One row of the refusal table. The change runs before the authorization is made, so edited fields
// are signed as edited and the row fails on its own rule, unless it replaces or omits the
// signature itself.
struct AuthorizationCase {
    const char* name;
    std::function<void(SetupAuthorizationKit&, Json& pending)> change;
    std::string expected;  // "" accepted, a reason code, or "domain#code" for an error passed through
};

TEST_F(SetupAuthorization, EachRuleRefusesWithItsReasonAndOnlyTheGenericError) {
    // Key and value are captured by copy because the returned function runs after this call has
    // ended; references to the parameters would dangle.
    auto set = [](const char* key, Json value) {
        return [key, value](SetupAuthorizationKit& k, Json&) { k.fields[key] = value; };
    };
    const std::string shape = "setup_authorization_shape_or_binding";
    const std::string grant = "setup_authorization_vault_key_grant";
    const std::vector<AuthorizationCase> cases{
        {"as issued", [](auto&, auto&) {}, ""},
        {"texts compared trimmed", [](SetupAuthorizationKit& k, Json&) {
             // Whitespace on both sides is signed as sent, yet still matches the bare tenant id in
             // the pending record.
             k.fields["tenant_id"] = " " + k.fields["tenant_id"].get<std::string>() + "\n"; }, ""},
        {"26th key", set("note", "x"), shape},
        {"no request_id", [](SetupAuthorizationKit& k, Json&) { k.fields.erase("request_id"); }, shape},
        {"blank request_id", set("request_id", "   "), shape},
        {"blank approval_id", set("approval_id", ""), shape},
        {"decision", set("decision", "approve"), shape},
        {"version as text", set("version", "1"), shape},
        {"other ceremony", set("ceremony_id", "other"), shape},
        {"other claim digest", set("requester_claim_sha256", std::string(64, '0')), shape},
        {"other runtime release", set("requester_runtime_release_sequence", 5), shape},
        {"seeded id of another key", set("seeded_machine_id", "seeded_machine_" + std::string(64, 'a')), shape},
        {"machine key id of 15", [](SetupAuthorizationKit& k, Json&) {
             // Prefixes of 15 and, in the next row, 17 characters are both refused, which leaves
             // 16 as the length between them. A plain starts-with comparison would let both
             // through.
             k.fields["machine_identity"]["key_id"] = k.fields["machine_identity"]["key_fingerprint"].get<std::string>().substr(0, 15); }, shape},
        {"machine key id of 17", [](SetupAuthorizationKit& k, Json&) {
             k.fields["machine_identity"]["key_id"] = k.fields["machine_identity"]["key_fingerprint"].get<std::string>().substr(0, 17); }, shape},
        {"sixth descriptor key", [](SetupAuthorizationKit& k, Json&) { k.fields["secret_unwrap"]["note"] = 1; }, shape},
        {"unwrap fingerprint", [](SetupAuthorizationKit& k, Json&) {
             // The value has the length and alphabet of a SHA-256 hex digest, so it is refused for
             // not matching the key and not for its form.
             k.fields["secret_unwrap"]["key_fingerprint"] = std::string(64, 'f'); }, shape},
        {"issued before pending", [](SetupAuthorizationKit& k, Json& p) {
             // The authorization's window must lie inside the pending one, to the millisecond.
             // With a record issued at T and expiring at T + 600000, an issue time of T - 1 is
             // refused, and so is an expiry of T + 600001 two rows down.
             k.fields["issued_at_epoch_ms"] = p["issued_at_epoch_ms"].get<std::int64_t>() - 1; }, shape},
        {"issued equal to expiry", [](SetupAuthorizationKit& k, Json& p) {
             // The kit's own expiry is no later than the pending one, or the row as issued would
             // fail, so this issue time leaves a window of no length.
             k.fields["issued_at_epoch_ms"] = p["expires_at_epoch_ms"]; }, shape},
        {"expires after pending", [](SetupAuthorizationKit& k, Json& p) {
             k.fields["expires_at_epoch_ms"] = p["expires_at_epoch_ms"].get<std::int64_t>() + 1; }, shape},
        {"pending without issue time", [](SetupAuthorizationKit&, Json& p) { p.erase("issued_at_epoch_ms"); }, shape},
        {"signature not base64", [](SetupAuthorizationKit& k, Json&) { k.signatureText = "!!"; }, shape},
        {"no signature", [](SetupAuthorizationKit& k, Json&) { k.omitSignature = true; }, "CorvaneCrypto#2"},
        {"signed by another key", [](SetupAuthorizationKit& k, Json&) {
             // A well-formed DER signature, but from a fresh key and over other bytes. It gets
             // through decoding and fails at verification, which has its own reason; text that is
             // not base64 counts as a shape fault.
             k.signatureText = standardBase64Encode(crypto::P256PrivateKey::generate().signDer(bytesOf("x"))); },
         "setup_authorization_signature"},
        // The key set is tested first: a missing wrap is a shape fault; a wrap that is there but
        // not an object is an absent vault key.
        {"no wrap", [](SetupAuthorizationKit& k, Json&) { k.fields.erase("initial_wrapped_vault_key"); }, shape},
        {"wrap as null", set("initial_wrapped_vault_key", nullptr), "setup_authorization_vault_key_absent"},
        {"certificate as text", set("vault_key_certificate", "certificate"), "setup_authorization_vault_key_absent"},
        {"wrap other than certified", [](SetupAuthorizationKit& k, Json&) {
             // The wrap is still an object and the key set is complete, so neither the shape nor
             // the absence rule applies; what fails is its match with the certificate.
             k.fields["initial_wrapped_vault_key"]["kit_wrap"] = "changed"; }, grant},
        {"epoch 0", [](SetupAuthorizationKit& k, Json&) { k.useCertificate(1, 0, 0); }, grant},
        {"no holder for this Mac", [](SetupAuthorizationKit& k, Json&) {
             // Edited and then signed again, so that the certificate's signature stays good and
             // the renamed holder is what gets it refused.
             Json certificate = k.fields["vault_key_certificate"];
             certificate["holders"][0]["key_holder_id"] = "seeded_machine_other";
             k.fields["vault_key_certificate"] = k.certificates.sign(certificate); }, grant},
        {"certificate of another vault", [](SetupAuthorizationKit& k, Json&) {
             // The vault id has to be set before useCertificate, which builds the new certificate
             // from it.
             k.certificates.vaultID = "vault_other";
             k.useCertificate(1, 1, 1); }, grant},
        {"certificate signed by another device", [](SetupAuthorizationKit& k, Json&) {
             // The other kit has its own signing key but takes over the vault and device ids. The
             // expected value contains a hash sign, so this row also demands that nothing is
             // logged, although the caller sees the same text as for a reason code.
             testing::VaultKeyCertificateKit other;
             other.vaultID = k.certificates.vaultID;
             other.signerDeviceID = k.certificates.signerDeviceID;
             k.fields["vault_key_certificate"] = other.sign(k.fields["vault_key_certificate"]); }, kAuthorizationRefused},
    };
    for (const AuthorizationCase& c : cases) {
        // The kit is built from the unedited pending_, so a change to the copy makes the two sides
        // disagree. Sharing either across rows would let one row's fault decide the next.
        SetupAuthorizationKit kit(bootstrap_.signerKey, pending_);
        Json pending = pending_;
        c.change(kit, pending);
        testing::LogCapture capture;
        std::string error = thrownError([&] { verifySetupAuthorizationAgainstPending(kit.authorization(), pending); });
        // Success and errors passed through are compared as they stand and must leave the log
        // empty.
        if (c.expected.empty() || c.expected.find('#') != std::string::npos) {
            EXPECT_EQ(error, c.expected) << c.name;
            EXPECT_TRUE(capture.lines().empty()) << c.name;
        } else {
            EXPECT_EQ(error, kAuthorizationRefused) << c.name;
            // The whole list is compared, so a refusal logs exactly one line; a second reason
            // would fail here too.
            EXPECT_EQ(capture.lines(), std::vector<std::string>{"stage=machine_setup_not_authorized check=" + c.expected})
                << c.name;
        }
    }
}

TEST_F(SetupAuthorization, TheVaultPinRatchetsAndNeverRollsBack) {
    // A pin left by a reset at sequence 5, epoch 3.
    testing::VaultKeyCertificateKit& issuer = kit_.certificates;
    Json pinnedCertificate = issuer.certificate(5, 3, 2, std::string(64, '9'));
    // Pins are filed by vault id, so this one bears on certificates of the issuer's vault and no
    // other.
    pending_["vault_pins"][issuer.vaultID] = testing::VaultKeyCertificateKit::pinOf(pinnedCertificate);

    struct PinCase {
        const char* name;
        std::int64_t sequence, epoch, minimum;
        bool accepted;
    };
    // From the pin at 5/3/2 the sequence must rise while epoch and minimum may not fall: 6/3/2
    // passes, but 6/2/2 and 6/3/1 are refused despite the higher sequence.
    for (const PinCase& c : std::vector<PinCase>{{"lower sequence", 4, 3, 2, false},
                                                 {"same sequence, other certificate", 5, 3, 2, false},
                                                 {"higher sequence", 6, 3, 2, true},
                                                 {"higher sequence, lower epoch", 6, 2, 2, false},
                                                 {"higher sequence, lower minimum", 6, 3, 1, false}}) {
        kit_.useCertificate(c.sequence, c.epoch, c.minimum, std::string(64, '8'));
        testing::LogCapture capture;
        std::string error = thrownError([&] { verifySetupAuthorizationAgainstPending(kit_.authorization(), pending_); });
        EXPECT_EQ(error, c.accepted ? "" : kAuthorizationRefused) << c.name;
        if (!c.accepted) {
            EXPECT_TRUE(capture.contains("stage=machine_setup_not_authorized check=setup_authorization_pin_rollback"))
                << c.name;
        }
    }

    // Without a pin for the vault any valid certificate is accepted, pinned, and nothing else moves.
    pending_["vault_pins"] = Json{{"vault_elsewhere", testing::VaultKeyCertificateKit::pinOf(pinnedCertificate)}};
    // Sequence 2 and epoch 2 lie below the pin at 5 and 3, but that pin now belongs to
    // vault_elsewhere and must not hold this vault back.
    kit_.useCertificate(2, 2, 1, std::string(64, '7'));
    Json verified = verifySetupAuthorizationAgainstPending(kit_.authorization(), pending_);
    // Starting from the old pins makes the comparison fail if the other vault's pin is lost.
    Json expectedPins = pending_["vault_pins"];
    expectedPins[issuer.vaultID] = testing::VaultKeyCertificateKit::pinOf(kit_.fields["vault_key_certificate"]);
    EXPECT_EQ(verified["vault_pins"], expectedPins);
    // With the old pins put back, equality proves that the pins were the sole difference.
    verified["vault_pins"] = pending_["vault_pins"];
    EXPECT_EQ(verified, pending_);
}

TEST_F(SetupAuthorization, TheActiveRecordKeepsTwentySevenKeysAndDigestsTheSignedAuthorization) {
    // Keep this one object for both calls: each kit_.authorization() call signs anew, so a second
    // one would not match the digest checked below.
    Json authorization = kit_.authorization();
    Json verified = verifySetupAuthorizationAgainstPending(authorization, pending_);
    Json active = requesterActiveLifecycleRecord(verified, authorization, kit_.seededMachineID(), 1234);
    // The count catches an additional key that none of the checks by name would notice.
    EXPECT_EQ(active.size(), 27u);
    EXPECT_EQ(active["state"], "active");
    EXPECT_EQ(active["seeded_machine_id"], kit_.seededMachineID());
    EXPECT_EQ(active["created_at_epoch_ms"], 1234);
    EXPECT_EQ(active["requester_runtime_release_sequence"], 4);
    EXPECT_EQ(active["vault_pins"], verified["vault_pins"]);
    EXPECT_EQ(active["enrollment_authorization_sha256"], sha256Hex(canonicalJSONData(authorization)));
    for (const char* dropped : {"machine_display_name", "setup_mode", "requester_claim", "issued_at_epoch_ms",
                                "expires_at_epoch_ms"}) {
        EXPECT_FALSE(active.contains(dropped)) << dropped;
    }

    // The digest covers the signature text: another valid signature gives another digest.
    Json resigned = kit_.authorization();
    // An assertion, because with two equal signatures the comparison below would say nothing.
    ASSERT_NE(resigned["signature"], authorization["signature"]);
    EXPECT_NE(requesterActiveLifecycleRecord(verified, resigned, kit_.seededMachineID(), 1234)
                  ["enrollment_authorization_sha256"],
              active["enrollment_authorization_sha256"]);

    // Mistyped lists are not carried over.
    verified["approved_profiles"] = Json::array({"text"});
    // One element of the wrong type empties its list, and the call still succeeds instead of
    // refusing the record.
    verified["consumed_action_authorizations"] = Json::array({Json::object()});
    Json cleaned = requesterActiveLifecycleRecord(verified, authorization, kit_.seededMachineID(), 0);
    EXPECT_EQ(cleaned["approved_profiles"], Json::array());
    EXPECT_EQ(cleaned["consumed_action_authorizations"], Json::array());
}

}  // namespace
}  // namespace corvane
