/*
 * Builds vault-key certificates, signs them and links them into chains, all with the one key the
 * kit holds. A certificate starts as an unsigned body, gains its signature over the canonical
 * JSON, and is then hashed whole, so the next one's previous hash covers the signature too. The
 * same hash goes into a pin.
 */
#include "tests/support/vault_key_certificate_kit.hpp"

#include "actuator/foundation/record_utilities.hpp"

namespace corvane::testing {

// Each kit draws a fresh key, so fingerprints, signatures and hashes differ between kits while the
// vault and device names stay the same.
VaultKeyCertificateKit::VaultKeyCertificateKit() : signerKey(crypto::P256PrivateKey::generate()) {}

Json VaultKeyCertificateKit::recordSignerFields() const {
    // The key id is the first 16 hexadecimal digits of the fingerprint, here and in signer(), so a
    // record and a certificate of one kit name the same key.
    Bytes publicKey = signerKey.publicKeyX963();
    std::string fingerprint = sha256Hex(publicKey);
    return Json{{"vault_id", vaultID},
                {"signer_device_id", signerDeviceID},
                {"signer_key_id", fingerprint.substr(0, 16)},
                {"signer_key_fingerprint", fingerprint},
                {"signer_public_key", standardBase64Encode(publicKey)}};
}

Json VaultKeyCertificateKit::signer() const {
    std::string fingerprint = sha256Hex(signerKey.publicKeyX963());
    return Json{{"signer_kind", signerKind},
                {"signer_id", signerDeviceID},
                {"key_id", fingerprint.substr(0, 16)},
                {"key_fingerprint", fingerprint},
                {"key_algorithm", "p256_ecdsa_sha256"}};
}

Json VaultKeyCertificateKit::unsignedCertificate(std::int64_t sequence, std::int64_t epoch, std::int64_t minimum,
                                                 const std::string& previousHash, const Json& holders) const {
    return Json{{"type", "corvane.vault_key_certificate.v1"},
                {"version", 1},
                {"vault_id", vaultID},
                {"certificate_sequence", sequence},
                {"vault_key_epoch", epoch},
                {"minimum_accepted_epoch", minimum},
                {"previous_certificate_hash", previousHash},
                {"signer", signer()},
                {"holders", holders}};
}

Json VaultKeyCertificateKit::sign(Json certificate) const {
    // The signature cannot cover itself, so one already present goes first; a changed certificate
    // can therefore be passed in again to be re-signed.
    certificate.erase("signature");
    certificate["signature"] = standardBase64Encode(signerKey.signDer(canonicalJSONData(certificate)));
    return certificate;
}

std::vector<Json> VaultKeyCertificateKit::chain(std::int64_t count) const {
    // The genesis certificate is made before any counting, so a count of 0 or less still gives one
    // certificate. A count of 3 gives sequences 1, 2 and 3.
    std::vector<Json> certificates{certificate(1, 1, 1, "")};
    while (static_cast<std::int64_t>(certificates.size()) < count) certificates.push_back(next(certificates.back(), 1, 1));
    return certificates;
}

Json VaultKeyCertificateKit::next(const Json& previous, std::int64_t epoch, std::int64_t minimum,
                                  const Json& holders) const {
    // Only the sequence and the hash come from `previous`. The epochs are taken as given,
    // unchecked, so a test can also issue a successor whose epoch goes back.
    return certificate(previous["certificate_sequence"].get<std::int64_t>() + 1, epoch, minimum, hash(previous), holders);
}

std::string VaultKeyCertificateKit::hash(const Json& certificate) { return sha256Hex(canonicalJSONData(certificate)); }

Json VaultKeyCertificateKit::pinOf(const Json& certificate) {
    // Every value is copied or computed from the certificate itself, so a pin of an altered
    // certificate matches that altered form.
    return Json{{"vault_id", certificate["vault_id"]},
                {"certificate_sequence", certificate["certificate_sequence"]},
                {"vault_key_epoch", certificate["vault_key_epoch"]},
                {"minimum_accepted_epoch", certificate["minimum_accepted_epoch"]},
                {"certificate_hash", hash(certificate)},
                {"signer_key_fingerprint", certificate["signer"]["key_fingerprint"]}};
}

}  // namespace corvane::testing
