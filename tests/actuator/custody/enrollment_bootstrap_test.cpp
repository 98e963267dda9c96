/*
 * Checks the parser of the enrollment bootstrap, a base64 text around a JSON envelope that holds a
 * signed invitation and the private half of the invitation key. A kit builds a good artifact, a
 * test alters it, and the resulting error code is compared, with empty text standing for
 * acceptance. Code 1 concerns the envelope, 2 the invitation with its time window and key
 * identities, and 3 a signature or key pair that does not match; keys and signatures that cannot
 * be decoded give the crypto layer's codes. Time comes from a manual clock and is passed to the
 * parser along with the skew and lifetime limits.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"
#include "platform/clock/manual_clock.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

// In milliseconds, like the clock and the epoch fields: an issue time may lie up to 5 seconds
// ahead, and the expiry at most 10 minutes after the issue.
constexpr std::int64_t kSkew = 5000;
constexpr std::int64_t kLifetime = 600000;

class EnrollmentBootstrap : public ::testing::Test {
protected:
    void SetUp() override { installClock(clock_); }
    // Takes the fixture's clock out again, so that no later test runs on it.
    void TearDown() override { installClock(nullptr); }

    // No test here moves the clock, so a row's change and the parse after it see the same
    // millisecond. The rows that differ by one millisecond depend on this.
    std::int64_t now() const { return clock_->wallMilliseconds(); }
    CorvaneRequesterEnrollmentBootstrap parse(const std::string& artifact) const {
        return corvaneParseRequesterEnrollmentBootstrap(artifact, now(), kSkew, kLifetime);
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

using testing::thrownError;

TEST_F(EnrollmentBootstrap, AValidArtifactYieldsTheFourFields) {
    testing::EnrollmentBootstrapKit kit("this_machine");
    CorvaneRequesterEnrollmentBootstrap bootstrap = parse(kit.text());
    EXPECT_EQ(bootstrap.invitation, kit.invitation);
    // Sixteen is the exact number of keys: the table below refuses an invitation with one more or
    // one fewer.
    EXPECT_EQ(bootstrap.invitation.size(), 16u);
    EXPECT_EQ(bootstrap.signedInvitation, kit.signedInvitation());
    EXPECT_EQ(bootstrap.invitationPublicKey, kit.invitationKey.publicKeyX963());
    // The private key is compared by its scalar bytes; it must be the partner of the public key
    // above.
    EXPECT_EQ(bootstrap.invitationPrivateKey.rawScalar().bytes(), kit.invitationKey.rawScalar().bytes());
}

// A row of the table. The change receives a good kit and the current time in milliseconds and
// edits the kit before its text is made. The expected code is empty when the altered artifact must
// still parse.
struct Case {
    const char* name;
    std::function<void(testing::EnrollmentBootstrapKit&, std::int64_t now)> change;
    const char* expected;
};

const std::string kEnrollment1 = "CorvaneRequesterEnrollment#1";
const std::string kEnrollment2 = "CorvaneRequesterEnrollment#2";
const std::string kEnrollment3 = "CorvaneRequesterEnrollment#3";

// The limits on nonce, skew, expiry and lifetime are tried on both sides. The row with the 64-bit
// minimum guards the lifetime arithmetic: subtracting that value from an expiry of zero or more
// overflows, and the parser must still answer with code 2.
TEST_F(EnrollmentBootstrap, EveryCheckRefusesWithItsCodeAtItsBoundary) {
    using Kit = testing::EnrollmentBootstrapKit;
    // It matters which member a row edits. Changes to invitation are made before the kit signs, so
    // the signature covers them and the failure comes from the check being tried. Entries in
    // extraInvitationKeys go in after signing, as the last row shows by failing on the signature.
    // In extraEnvelopeKeys, a name already present, such as type, has its value replaced, while a
    // new name becomes a fifth key.
    const std::vector<Case> cases{
        // Envelope.
        {"fifth envelope key", [](Kit& k, auto) { k.extraEnvelopeKeys["note"] = "x"; }, "CorvaneRequesterEnrollment#1"},
        {"envelope type padded", [](Kit& k, auto) { k.extraEnvelopeKeys["type"] = " corvane.requester_enrollment_bootstrap.v1\n"; }, ""},
        {"envelope type as number", [](Kit& k, auto) { k.extraEnvelopeKeys["type"] = 1; }, "CorvaneRequesterEnrollment#1"},
        {"envelope version 2", [](Kit& k, auto) { k.extraEnvelopeKeys["version"] = 2; }, "CorvaneRequesterEnrollment#1"},
        {"invitation not an object", [](Kit& k, auto) { k.extraEnvelopeKeys["invitation"] = "x"; }, "CorvaneRequesterEnrollment#1"},
        {"private key not base64", [](Kit& k, auto) { k.privateKeyText = "not base64!"; }, "CorvaneRequesterEnrollment#1"},
        {"private key url-safe unpadded", [](Kit& k, auto) { k.privateKeyText = urlsafeBase64Encode(k.invitationKey.rawScalar().bytes()); }, "CorvaneRequesterEnrollment#1"},
        // Invitation shape.
        {"seventeenth invitation key", [](Kit& k, auto) { k.extraInvitationKeys["note"] = "x"; }, "CorvaneRequesterEnrollment#2"},
        {"missing invitation key", [](Kit& k, auto) { k.invitation.erase("machine_display_name"); }, "CorvaneRequesterEnrollment#2"},
        {"invitation type", [](Kit& k, auto) { k.invitation["type"] = "corvane.requester_enrollment_invitation.v2"; }, "CorvaneRequesterEnrollment#2"},
        {"invitation version text", [](Kit& k, auto) { k.invitation["version"] = "1"; }, "CorvaneRequesterEnrollment#2"},
        {"empty token id", [](Kit& k, auto) { k.invitation["bootstrap_token_id"] = " \n"; }, "CorvaneRequesterEnrollment#2"},
        {"empty tenant", [](Kit& k, auto) { k.invitation["tenant_id"] = ""; }, "CorvaneRequesterEnrollment#2"},
        {"core url as number", [](Kit& k, auto) { k.invitation["core_base_url"] = 7; }, "CorvaneRequesterEnrollment#2"},
        {"third setup mode", [](Kit& k, auto) { k.invitation["setup_mode"] = "any_machine"; }, "CorvaneRequesterEnrollment#2"},
        {"setup mode padded", [](Kit& k, auto) { k.invitation["setup_mode"] = " this_machine "; }, ""},
        {"empty signer device", [](Kit& k, auto) { k.invitation["signer_device_id"] = ""; }, "CorvaneRequesterEnrollment#2"},
        {"15-character nonce", [](Kit& k, auto) { k.invitation["ceremony_nonce"] = "abcdefghijklmno"; }, "CorvaneRequesterEnrollment#2"},
        {"16-character nonce", [](Kit& k, auto) { k.invitation["ceremony_nonce"] = "abcdefghijklmnop"; }, ""},
        {"15 characters and spaces", [](Kit& k, auto) { k.invitation["ceremony_nonce"] = "abcdefghijklmno   "; }, "CorvaneRequesterEnrollment#2"},
        // Each "e" with a combining accent is one character of two code points.
        {"15 accented characters", [](Kit& k, auto) {
             // Comes to 45 bytes and 30 code points but 15 characters. A count of bytes or code
             // points would pass the minimum of 16, so the refusal proves that characters are
             // counted.
             std::string nonce;
             for (int i = 0; i < 15; ++i) nonce += "e\xCC\x81";
             k.invitation["ceremony_nonce"] = nonce;
         }, "CorvaneRequesterEnrollment#2"},
        {"16 accented characters", [](Kit& k, auto) {
             std::string nonce;
             for (int i = 0; i < 16; ++i) nonce += "e\xCC\x81";
             k.invitation["ceremony_nonce"] = nonce;
         }, ""},
        // Time window.
        {"issued at the skew", [](Kit& k, std::int64_t now) {
             // The issue time sits exactly 5000 ahead, which is still allowed; the expiry at now +
             // 6000 keeps the other two bounds out of play.
             k.invitation["issued_at_epoch_ms"] = now + kSkew;
             k.invitation["expires_at_epoch_ms"] = now + kSkew + 1000;
         }, ""},
        {"issued past the skew", [](Kit& k, std::int64_t now) {
             // One millisecond further, at now + 5001. The lifetime of 999 is fine, so the issue
             // time alone causes the refusal.
             k.invitation["issued_at_epoch_ms"] = now + kSkew + 1;
             k.invitation["expires_at_epoch_ms"] = now + kSkew + 1000;
         }, "CorvaneRequesterEnrollment#2"},
        {"expiring now", [](Kit& k, std::int64_t now) { k.invitation["expires_at_epoch_ms"] = now; }, "CorvaneRequesterEnrollment#2"},
        {"expiring next millisecond", [](Kit& k, std::int64_t now) { k.invitation["expires_at_epoch_ms"] = now + 1; }, ""},
        {"lifetime at the limit", [](Kit& k, std::int64_t now) {
             // The lifetime is counted from the issue and not from now: the expiry is at now +
             // 599000, exactly 600000 after the issue.
             k.invitation["issued_at_epoch_ms"] = now - 1000;
             k.invitation["expires_at_epoch_ms"] = now - 1000 + kLifetime;
         }, ""},
        {"lifetime past the limit", [](Kit& k, std::int64_t now) {
             // Gives a lifetime of 600001. The expiry is under 600000 from now, so a limit
             // measured from now would let it through.
             k.invitation["issued_at_epoch_ms"] = now - 1000;
             k.invitation["expires_at_epoch_ms"] = now - 1000 + kLifetime + 1;
         }, "CorvaneRequesterEnrollment#2"},
        {"expiry before issue", [](Kit& k, std::int64_t now) {
             // The issue at now + 3000 is within the skew, the expiry at now + 2000 is still
             // ahead, and a lifetime of -1000 is under the limit, so the artifact is accepted.
             k.invitation["issued_at_epoch_ms"] = now + 3000;
             k.invitation["expires_at_epoch_ms"] = now + 2000;
         }, ""},
        {"issued at the 64-bit minimum", [](Kit& k, auto) { k.invitation["issued_at_epoch_ms"] = INT64_MIN; }, "CorvaneRequesterEnrollment#2"},
        {"expiry as text", [](Kit& k, std::int64_t now) { k.invitation["expires_at_epoch_ms"] = std::to_string(now + 1000); }, "CorvaneRequesterEnrollment#2"},
        // Key identity.
        {"upper-case fingerprint", [](Kit& k, auto) {
             // The digits are the same and only their case differs, so the refusal shows that the
             // comparison is case-sensitive. The cast to unsigned char is needed because toupper
             // is undefined for negative values.
             std::string upper = k.invitation["signing_key_fingerprint"];
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             k.invitation["signing_key_fingerprint"] = upper;
         }, "CorvaneRequesterEnrollment#2"},
        {"key id of 17 digits", [](Kit& k, auto) {
             // The key id is the first 16 digits of the fingerprint. Seventeen digits are still a
             // prefix of it, so this fails on the exact length.
             k.invitation["signing_key_id"] = k.invitation["signing_key_fingerprint"].get<std::string>().substr(0, 17);
         }, "CorvaneRequesterEnrollment#2"},
        {"signer key not base64", [](Kit& k, auto) { k.invitation["signer_public_key"] = "@@@@"; }, "CorvaneRequesterEnrollment#2"},
        {"invitation key not base64", [](Kit& k, auto) { k.invitation["invitation_public_key"] = "abc"; }, "CorvaneRequesterEnrollment#2"},
        {"signature not base64", [](Kit& k, auto) { k.signatureText = "MEUCIQ"; }, "CorvaneRequesterEnrollment#2"},
        // Key decoding: the platform's own errors.
        {"bad DER signature", [](Kit& k, auto) { k.signatureText = standardBase64Encode(bytesOf("not a signature")); }, "CorvaneCrypto#2"},
        {"no signature", [](Kit& k, auto) { k.omitSignature = true; }, "CorvaneCrypto#2"},
        {"signer key off the curve", [](Kit& k, auto) {
             // The point has the right form, 65 bytes starting with 0x04 for an uncompressed
             // point, but its coordinates do not lie on the curve. The fingerprint and key id are
             // recomputed from it, so that the identity checks pass and key decoding is what
             // fails.
             Bytes point(65, 0x01);
             point[0] = 0x04;
             std::string fingerprint = sha256Hex(point);
             k.invitation["signer_public_key"] = standardBase64Encode(point);
             k.invitation["signing_key_fingerprint"] = fingerprint;
             k.invitation["signing_key_id"] = fingerprint.substr(0, 16);
         }, "CorvaneCrypto#1"},
        {"private key of 31 bytes", [](Kit& k, auto) { k.privateKeyText = standardBase64Encode(Bytes(31, 7)); }, "CorvaneCrypto#1"},
        {"bad DER outranks a foreign invitation key", [](Kit& k, auto) {
             // Two faults at once: the signature is not DER, and the invitation key does not
             // belong to the private key. Getting the crypto code and not code 3 fixes the order,
             // decoding before matching.
             k.signatureText = standardBase64Encode(bytesOf("x"));
             k.invitation["invitation_public_key"] = standardBase64Encode(crypto::P256PrivateKey::generate().publicKeyX963());
         }, "CorvaneCrypto#2"},
        // Signature and key pair.
        {"signature over escaped slashes", [](Kit& k, auto) { k.signOverEscapedSlashes = true; }, "CorvaneRequesterEnrollment#3"},
        {"signed by another device", [](Kit& k, auto) { k.signerKey = crypto::P256PrivateKey::generate(); }, "CorvaneRequesterEnrollment#3"},
        {"foreign invitation key", [](Kit& k, auto) {
             // The foreign key is put in before signing, so the signature holds. What fails is the
             // pairing with the private key in the envelope.
             k.invitation["invitation_public_key"] = standardBase64Encode(crypto::P256PrivateKey::generate().publicKeyX963());
         }, "CorvaneRequesterEnrollment#3"},
        {"changed after signing", [](Kit& k, auto) { k.extraInvitationKeys["tenant_id"] = "tenant_other"; }, "CorvaneRequesterEnrollment#3"},
    };
    for (const Case& c : cases) {
        // A new kit for each row keeps one row's edits out of the next.
        testing::EnrollmentBootstrapKit kit;
        c.change(kit, now());
        EXPECT_EQ(thrownError([&] { parse(kit.text()); }), c.expected) << c.name;
    }
}

// Whitespace in the base64 text is neither trimmed nor skipped, unlike the padding around the
// envelope type and the setup mode, which the table above accepts.
TEST_F(EnrollmentBootstrap, TheArtifactTextIsDecodedExactlyAsGiven) {
    testing::EnrollmentBootstrapKit kit;
    std::string artifact = kit.text();
    EXPECT_EQ(thrownError([&] { parse(""); }), kEnrollment1);
    EXPECT_EQ(thrownError([&] { parse(artifact + "\n"); }), kEnrollment1);
    // Eight characters are two whole base64 groups, so the newline falls between groups and splits
    // none. It is refused all the same.
    EXPECT_EQ(thrownError([&] { parse(artifact.substr(0, 8) + "\n" + artifact.substr(8)); }), kEnrollment1);
    // The reader takes this as valid JSON; it is refused afterwards for not being an object, hence
    // code 1 and not the reader's code.
    EXPECT_EQ(thrownError([&] { parse(standardBase64Encode(bytesOf("[1,2]"))); }), kEnrollment1);
    // What the reader refuses comes back as the reader's error, a bare number included.
    EXPECT_EQ(thrownError([&] { parse(standardBase64Encode(bytesOf("{\"type\":"))); }), "CorvaneJSON#2");
    EXPECT_EQ(thrownError([&] { parse(standardBase64Encode(bytesOf("5"))); }), "CorvaneJSON#2");
}

// Base64 makes the text about a third longer than its bytes. An artifact of exactly the maximum
// decoded size must therefore pass, which it would not if the limit were applied to the text.
TEST_F(EnrollmentBootstrap, TheSizeLimitCountsDecodedBytes) {
    testing::EnrollmentBootstrapKit kit;
    std::string json = canonicalJSONText(kit.envelope());
    // Trailing spaces are legal after a JSON value, so the padding changes the size and nothing
    // else. The subtraction is unsigned and needs an envelope no longer than the limit.
    std::string atLimit = json + std::string(kEnrollmentBootstrapMaximumBytes - json.size(), ' ');
    EXPECT_EQ(thrownError([&] { parse(standardBase64Encode(bytesOf(atLimit))); }), "");
    EXPECT_EQ(thrownError([&] { parse(standardBase64Encode(bytesOf(atLimit + " "))); }), kEnrollment1);
}

TEST_F(EnrollmentBootstrap, KeyOrderOfTheReceivedInvitationDoesNotMatter) {
    testing::EnrollmentBootstrapKit kit;
    Json envelope = kit.envelope();
    // Write the invitation with its keys in reverse order: the signature still verifies because
    // the parser signs over its own canonical form, not over the received bytes.
    nlohmann::ordered_json reversed;
    const Json& invitation = envelope["invitation"];
    // An ordered_json keeps the order of insertion, so walking the invitation backwards really
    // does reverse the keys in the written text.
    for (auto it = invitation.rbegin(); it != invitation.rend(); ++it) reversed[it.key()] = *it;
    nlohmann::ordered_json outer;
    outer["version"] = 1;
    outer["invitation_private_key"] = envelope["invitation_private_key"];
    outer["invitation"] = reversed;
    outer["type"] = envelope["type"];
    // The indent of 2 also adds line breaks and spaces, so the received text differs from the
    // signed form in whitespace as well as in key order.
    EXPECT_EQ(thrownError([&] { parse(standardBase64Encode(bytesOf(outer.dump(2)))); }), "");
}

}  // namespace
}  // namespace corvane
