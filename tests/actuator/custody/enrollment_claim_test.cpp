/*
 * Builds a requester enrollment claim from a generated invitation and checks what it carries and
 * which key signs which bytes. The fixture's build method parses the kit's bootstrap text, makes a
 * fresh unwrap key and passes the machine, unwrap, capability and runtime descriptions to the
 * claim builder. The signatures are layered: the invitation proof covers the bare claim, and the
 * machine signature covers the claim with its proof. A check of either layer therefore has to
 * rebuild the canonical bytes as they stood before that layer was added.
 */
#include <gtest/gtest.h>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/custody/enrollment_claim.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "platform/crypto/p256.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

class EnrollmentClaim : public ::testing::Test {
protected:

    // One reading of the clock serves the parse and both time arguments of the claim, so the last
    // argument is exactly 600000 ms after the one before it.
    Json build(const RequesterMeasuredRuntime& measured) {
        std::int64_t now = clock_->wallMilliseconds();
        bootstrap_.emplace(corvaneParseRequesterEnrollmentBootstrap(kit_.text(), now, 5000, 600000));
        // Only the public half is kept, because nothing in these tests unwraps a secret.
        Bytes unwrapKey = crypto::mlKem768GenerateKeyPair().publicKey;
        // The fingerprint is taken over the raw key bytes, not their base64 text, and key_id is
        // its first 16 hex characters.
        std::string fingerprint = sha256Hex(unwrapKey);
        Json description{{"public_key", standardBase64Encode(unwrapKey)},
                         {"key_algorithm", corvaneRequesterUnwrapRecipientAlgorithm},
                         {"key_id", fingerprint.substr(0, 16)}};
        return corvaneBuildRequesterEnrollmentClaim(
            *bootstrap_, requesterMachineIdentityDescriptor(machineKey_.publicKey()),
            requesterSecretUnwrapDescriptor(description, unwrapKey),
            requesterEnrollmentCapabilities(measured.runtimeDigest),
            requesterEnrollmentRuntime(measured), now, now + 600000);
    }

    // Members are constructed in this order and destroyed in reverse, so the clock and the
    // temporary home are in place before the kit and the machine key are made, and outlast them.
    testing::InstalledManualClock clock_;
    testing::TemporaryHome home_;
    testing::EnrollmentBootstrapKit kit_;
    std::optional<CorvaneRequesterEnrollmentBootstrap> bootstrap_;
    secure_enclave::MlDsa65EnclaveKey machineKey_ = secure_enclave::MlDsa65EnclaveKey::create();
    // The receipt is padded with spaces on purpose: the runtime test expects the digest of the
    // text without them.
    RequesterMeasuredRuntime measured_{.runtimeDigest = "rd",
                                       .runtimeManifestSHA256 = "rm",
                                       .releaseSequence = 7,
                                       .receiptBase64 = " cmVjZWlwdA== "};
};

TEST_F(EnrollmentClaim, BothSignaturesNestAndVerifyOverTheirOwnBytes) {
    Json claim = build(measured_);
    // 18 claim keys plus invitation_proof make 19; the machine signature brings the count to 20
    // further down.
    ASSERT_EQ(claim.size(), 19u);
    EXPECT_FALSE(claim.contains("signature"));

    // The proof covers the 18 claim keys; its key is the invitation key, not the signer device's.
    Json proof = claim["invitation_proof"];
    Json bare = claim;
    // Erased from a copy, since the claim with its proof is still needed as the input of the
    // machine signature.
    bare.erase("invitation_proof");
    Bytes claimBytes = canonicalJSONData(bare);
    EXPECT_EQ(proof.size(), 4u);
    EXPECT_EQ(proof["key_algorithm"], "p256_ecdsa_sha256");
    EXPECT_EQ(proof["claim_sha256"], sha256Hex(claimBytes));
    EXPECT_EQ(proof["key_fingerprint"], sha256Hex(kit_.invitationKey.publicKeyX963()));
    EXPECT_NE(proof["key_fingerprint"], sha256Hex(kit_.signerKey.publicKeyX963()));
    EXPECT_TRUE(crypto::p256VerifyDer(kit_.invitationKey.publicKeyX963(), claimBytes,
                                      *standardBase64Decode(proof["signature"].get<std::string>())));

    // The machine signature covers the claim and the proof.
    Json signedClaim = requesterSignEnrollmentClaim(claim, machineKey_);
    ASSERT_EQ(signedClaim.size(), 20u);
    Bytes signature = *standardBase64Decode(signedClaim["signature"].get<std::string>());
    EXPECT_TRUE(crypto::mlDsa65Verify(machineKey_.publicKey(), canonicalJSONData(claim), signature));
    // Guards the nesting: a machine signature made over the bare claim would leave the proof
    // replaceable without breaking it.
    EXPECT_FALSE(crypto::mlDsa65Verify(machineKey_.publicKey(), claimBytes, signature));
    EXPECT_NE(sha256Hex(canonicalJSONData(signedClaim)), proof["claim_sha256"]);
}

TEST_F(EnrollmentClaim, CarriesTheInvitationKeysAndMeasuredRuntimeAsSpecified) {
    Json claim = build(measured_);
    // The invitation hash covers the signed invitation, signature included.
    EXPECT_EQ(claim["invitation"], kit_.signedInvitation());
    EXPECT_EQ(claim["invitation_hash"], sha256Hex(canonicalJSONData(kit_.signedInvitation())));
    EXPECT_EQ(claim["ceremony_id"], kit_.invitation["ceremony_nonce"]);
    EXPECT_EQ(claim["core_base_url"], kit_.invitation["core_base_url"]);
    // The nulls and the empty array are part of what is signed.
    std::string canonical = canonicalJSONText(claim);
    // These look in the canonical text rather than the object, because the text is what gets
    // hashed and signed; a key left out instead of written as null would change those bytes.
    EXPECT_NE(canonical.find("\"requested_note\":null"), std::string::npos);
    EXPECT_NE(canonical.find("\"requested_profile\":null"), std::string::npos);
    EXPECT_NE(canonical.find("\"requested_tags\":[]"), std::string::npos);
    // The slashes must stay unescaped, and the trailing one must survive.
    EXPECT_NE(canonical.find("\"core_base_url\":\"https://core.corvane.test/api/\""), std::string::npos);

    // The receipt travels only as a digest of its trimmed base64 text, not of the bytes that text
    // decodes to.
    EXPECT_EQ(claim["requester_runtime"],
              (Json{{"runtime_digest", "rd"},
                    {"runtime_manifest_sha256", "rm"},
                    {"release_sequence", 7},
                    {"receipt_sha256", sha256Hex(std::string_view("cmVjZWlwdA=="))}}));
    // The same measured digest must appear here and in requester_runtime, since both are built
    // from one measurement.
    EXPECT_EQ(claim["requested_metadata"]["requester_local_delivery"]["requester_runtime_digest"], "rd");
    EXPECT_EQ(claim["requested_metadata"]["macos_secure_enclave"]["available"], true);

    Json machineIdentity = claim["machine_identity"];
    EXPECT_EQ(machineIdentity["public_key"], standardBase64Encode(machineKey_.publicKey()));
    EXPECT_EQ(machineIdentity["key_id"], machineIdentity["key_fingerprint"].get<std::string>().substr(0, 16));
    EXPECT_EQ(claim["secret_unwrap"]["key_version"], 1);

}

}  // namespace
}  // namespace corvane
