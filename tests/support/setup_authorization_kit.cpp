/*
 * Turns a pending enrollment record into a signed authorization that tests can bend before asking
 * for it. The constructor copies the record's values into a public JSON object, adds descriptors
 * of two keys, and last puts in a certificate that holds the digest of the wrap. Signing waits
 * until the authorization is requested, so edits made to the fields up to then are covered by the
 * signature. The certificate is made earlier and does not follow later edits by itself.
 */
#include "tests/support/setup_authorization_kit.hpp"

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane::testing {

namespace {

std::string text(const Json& record, std::string_view key) { return textField(record, key); }

Json descriptor(const std::string& publicKeyText, std::string_view algorithm) {
    // The digest is taken over the decoded key bytes, not the base64 text, and the key id is the
    // first 16 of its 64 hex digits. Text that does not decode is hashed as empty bytes instead of
    // failing here.
    std::string fingerprint = sha256Hex(standardBase64Decode(publicKeyText).value_or(Bytes{}));
    return Json{{"public_key", publicKeyText},
                {"key_algorithm", algorithm},
                {"key_id", fingerprint.substr(0, 16)},
                {"key_fingerprint", fingerprint},
                {"key_version", 1}};
}

}  // namespace

SetupAuthorizationKit::SetupAuthorizationKit(const crypto::P256PrivateKey& signerKey, const Json& pending,
                                             const Json& exactUseState)
    : pending_(pending) {
    certificates.signerKey = crypto::P256PrivateKey::fromRawScalar(signerKey.rawScalar());
    certificates.vaultID = text(pending, "vault_id");
    certificates.signerDeviceID = text(pending, "signer_device_id");
    unwrap_ = descriptor(text(pending, "secret_unwrap_public_key"), corvaneRequesterUnwrapRecipientAlgorithm);
    // The default argument is a JSON null, which is not an object, so the descriptor derived above
    // stays. A given state supplies its own id and fingerprint, copied as they are and not
    // recomputed from the key.
    if (exactUseState.is_object()) {
        unwrap_ = Json{{"public_key", text(exactUseState, "public_key")},
                       {"key_algorithm", corvaneRequesterUnwrapRecipientAlgorithm},
                       {"key_id", text(exactUseState, "key_id")},
                       {"key_fingerprint", text(exactUseState, "key_fingerprint")},
                       {"key_version", 1}};
    }
    fields = Json{
        {"type", "corvane.requester_enrollment_authorization.v1"},
        {"version", 1},
        {"decision", "approve_once"},
        {"tenant_id", text(pending, "tenant_id")},
        {"vault_id", text(pending, "vault_id")},
        {"core_base_url", text(pending, "core_base_url")},
        {"bootstrap_token_id", text(pending, "bootstrap_token_id")},
        {"ceremony_id", text(pending, "ceremony_nonce")},
        {"request_id", "req_" + randomNonceHex(8)},
        {"approval_id", "appr_" + randomNonceHex(8)},
        {"requester_claim_sha256", text(pending, "requester_claim_sha256")},
        {"machine_display_name", text(pending, "machine_display_name")},
        {"machine_identity", descriptor(text(pending, "machine_identity_public_key"), "ml_dsa_65_secure_enclave")},
        {"secret_unwrap", unwrap_},
        {"issued_at_epoch_ms", intField(pending, "issued_at_epoch_ms").value_or(0)},
        {"expires_at_epoch_ms", intField(pending, "expires_at_epoch_ms").value_or(0)},
        {"signer_device_id", text(pending, "signer_device_id")},
        {"signing_key_id", text(pending, "signer_key_id")},
        {"signing_key_fingerprint", text(pending, "signer_key_fingerprint")},
        {"requester_runtime_digest", text(pending, "requester_runtime_digest")},
        {"requester_runtime_manifest_sha256", text(pending, "requester_runtime_manifest_sha256")},
        {"requester_runtime_release_sequence", intField(pending, "requester_runtime_release_sequence").value_or(0)},
        {"seeded_machine_id", seededMachineID()},
        // What a wrap carries does not matter to the setup checks, only its digest in the
        // certificate; the wrap kit makes ones that open.
        {"initial_wrapped_vault_key", Json{{"kit_wrap", randomNonceHex()}}},
    };
    // This has to come last: it reads the wrap from the fields and the key id and fingerprint from
    // the unwrap descriptor.
    useCertificate(1, 1, 1);
}

std::string SetupAuthorizationKit::seededMachineID() const {
    return "seeded_machine_" +
           sha256Hex(standardBase64Decode(text(pending_, "machine_identity_public_key")).value_or(Bytes{}));
}

Json SetupAuthorizationKit::holderEntry(const Json& wrap) const {
    return Json{{"key_holder_id", seededMachineID()},
                {"key_id", unwrap_["key_id"]},
                {"key_fingerprint", unwrap_["key_fingerprint"]},
                {"key_version", 1},
                {"key_algorithm", corvaneRequesterUnwrapRecipientAlgorithm},
                {"wrapped_vault_key_sha256", sha256Hex(canonicalJSONData(wrap))}};
}

void SetupAuthorizationKit::useCertificate(std::int64_t sequence, std::int64_t epoch, std::int64_t minimum,
                                           const std::string& previousHash) {
    // The wrap is read from the fields at this moment. A test that replaces the wrap calls this
    // again if the certificate should carry the new digest; without that call the two disagree.
    Json holders = Json::array({holderEntry(fields["initial_wrapped_vault_key"])});
    fields["vault_key_certificate"] = certificates.certificate(sequence, epoch, minimum, previousHash, holders);
}

Json SetupAuthorizationKit::authorization() const {
    Json signedValue = fields;
    // A signature cannot cover itself, so one that a test put into the fields is dropped before
    // the canonical JSON is made.
    signedValue.erase("signature");
    if (!omitSignature) {
        // A replacement text goes in unencoded, and nothing is signed then. Leaving the signature
        // out takes precedence over a replacement.
        signedValue["signature"] = signatureText ? *signatureText
                                                 : standardBase64Encode(certificates.signerKey.signDer(
                                                       canonicalJSONData(signedValue)));
    }
    return signedValue;
}

Json SetupAuthorizationKit::activationRequest() const {
    return Json{{"requester_enrollment_authorization", authorization()}, {"seeded_machine_id", seededMachineID()}};
}

}  // namespace corvane::testing
