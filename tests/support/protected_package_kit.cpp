/*
 * Builds the test data for one protected item field: an encrypted package, a payload describing
 * its revision, and a signed proof of that payload. Sealing has two layers, the value under a
 * random data key and that key under the custody's vault key, each bound to its own associated
 * data. The order matters, since the payload hashes the finished package, the proof hashes the
 * payload, and the bundle hashes the signed proof. A change at one stage therefore means
 * rebuilding the stages after it. Keys, epoch, vault id and certificates come from the custody kit
 * passed in.
 */
#include "tests/support/protected_package_kit.hpp"

#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"
#include "platform/crypto/random.hpp"

namespace corvane::testing {

namespace {

// These names are only written into the package and its wrap as labels. Neither is part of the
// associated data, and opening here does not read them.
constexpr const char* kPackageAlgorithm = "chacha20poly1305_data_key_vault_key_wrap_v1";
constexpr const char* kItemKeyAlgorithm = "chacha20poly1305_vault_key_wrap_v1";

// nonce ‖ ciphertext ‖ tag as the package's two texts.
std::pair<std::string, std::string> sealBox(const SecretBytes& key, const Bytes& plaintext, const Json& aad) {
    // A fresh nonce per box makes two seals of the same spec differ in ciphertext, and so in every
    // hash taken over them.
    Bytes nonce = crypto::secureRandomBytes(12);
    Bytes sealed = crypto::chachaPolySeal(key, nonce, plaintext, canonicalJSONData(aad));
    // The sealed bytes begin with the 12-byte nonce, which is dropped here because it travels as
    // its own text. A 28-byte value seals to 12 + 28 + 16 = 56 bytes, so the second text encodes
    // 44.
    return {urlsafeBase64Encode(nonce), urlsafeBase64Encode(Bytes(sealed.begin() + 12, sealed.end()))};
}

// Reverses sealBox. `field` names the member holding the ciphertext, because the package and its
// key wrap use different names for it.
SecretBytes openBox(const SecretBytes& key, const Json& box, const Json& aad, const char* field) {
    Bytes combined = urlsafeBase64Decode(box["nonce"].get<std::string>()).value();
    Bytes ciphertext = urlsafeBase64Decode(box[field].get<std::string>()).value();
    // The nonce must come first again, the layout that sealing produced.
    combined.insert(combined.end(), ciphertext.begin(), ciphertext.end());
    return crypto::chachaPolyOpen(key, combined, canonicalJSONData(aad));
}

Json writerOf(const ExactUseCustodyKit& custody, RevisionWriter writer) {
    if (writer == RevisionWriter::requesterMachine) {
        // The key id is the first 16 characters of the fingerprint, so the two always agree.
        std::string fingerprint = custody.machineKeyFingerprint();
        return Json{{"writer_kind", "requester_machine"},
                    {"writer_id", custody.seededMachineID},
                    {"key_id", fingerprint.substr(0, 16)},
                    {"key_fingerprint", fingerprint},
                    {"key_algorithm", "ml_dsa_65_secure_enclave"}};
    }
    Json signer = custody.certificates.recordSignerFields();
    return Json{{"writer_kind", "authorizer_device"},
                {"writer_id", signer["signer_device_id"]},
                {"key_id", signer["signer_key_id"]},
                {"key_fingerprint", signer["signer_key_fingerprint"]},
                {"key_algorithm", "p256_ecdsa_sha256"}};
}

}  // namespace

// Sealing and opening both build the wrap's associated data here, so a change to a member affects
// both sides alike. It adds the vault key epoch to the package's own data and leaves out
// "version"; an absent item revision counts as 0.
Json itemKeyAad(const Json& packageAAD, std::int64_t vaultKeyEpoch) {
    return Json{{"vault_id", packageAAD["vault_id"]},
                {"vault_key_epoch", vaultKeyEpoch},
                {"package_id", packageAAD["package_id"]},
                {"item_id", packageAAD["item_id"]},
                {"field_name", packageAAD["field_name"]},
                {"item_revision", packageAAD.value("item_revision", 0)},
                {"custody_mode", packageAAD["custody_mode"]}};
}

Json sealProtectedPackage(const ProtectedPackageSpec& spec, const ExactUseCustodyKit& custody) {
    const std::string& vaultID = custody.certificates.vaultID;
    // This object is stored in the package as "aad" as well as sealed against, since opening takes
    // it from there.
    Json aad{{"custody_mode", spec.custodyMode}, {"field_name", spec.fieldName}, {"item_id", spec.itemID},
             {"item_revision", spec.itemRevision}, {"package_id", spec.packageID}, {"vault_id", vaultID},
             {"version", 2}};
    SecretBytes dataKey(crypto::secureRandomBytes(32));
    auto [valueNonce, valueCiphertext] = sealBox(dataKey, bytesOf(spec.value), aad);
    // The epoch bound here must equal the one written into the wrap below, from which opening
    // rebuilds this associated data.
    auto [keyNonce, wrappedDataKey] = sealBox(custody.vaultKey, dataKey.bytes(), itemKeyAad(aad, custody.epoch));
    return Json{{"version", 2},
                {"package_id", spec.packageID},
                {"item_id", spec.itemID},
                {"field_name", spec.fieldName},
                {"item_revision", spec.itemRevision},
                {"custody_mode", spec.custodyMode},
                {"vault_id", vaultID},
                {"algorithm", kPackageAlgorithm},
                {"nonce", valueNonce},
                {"ciphertext", valueCiphertext},
                {"aad", aad},
                {"wrapped_item_key",
                 Json{{"vault_id", vaultID},
                      {"vault_key_epoch", custody.epoch},
                      {"algorithm", kItemKeyAlgorithm},
                      {"nonce", keyNonce},
                      {"wrapped_data_key", wrappedDataKey}}},
                {"created_at_epoch_ms", spec.createdAtEpochMs}};
}

std::string openProtectedPackageValue(const Json& package, const SecretBytes& vaultKey) {
    const Json& wrap = package["wrapped_item_key"];
    // The epoch comes from the wrap itself, so a package sealed at an earlier epoch opens if the
    // caller passes that epoch's vault key.
    SecretBytes dataKey =
        openBox(vaultKey, wrap, itemKeyAad(package["aad"], wrap["vault_key_epoch"].get<std::int64_t>()), "wrapped_data_key");
    SecretBytes value = openBox(dataKey, package, package["aad"], "ciphertext");
    return textOf(value.bytes());
}

Json revisionPayloadFor(const Json& package, const ExactUseCustodyKit& custody, RevisionWriter writer,
                        std::int64_t issuedAtEpochMs) {
    const Json& wrap = memberOrNull(package, "wrapped_item_key");
    // The package hash covers the whole package, key wrap included, while "wrap_sha256" covers the
    // wrap alone. Editing the wrap afterwards makes both stale.
    Json entry{{"package_hash", useSHA256(package)},
               {"package_id", memberOrNull(package, "package_id")},
               {"wrapped_item_key",
                Json{{"vault_key_epoch", memberOrNull(wrap, "vault_key_epoch")},
                     {"algorithm", memberOrNull(wrap, "algorithm")},
                     {"wrap_sha256", useSHA256(wrap)}}}};
    return Json{{"type", "corvane.protected_item_revision_payload.v1"},
                {"version", 1},
                {"vault_id", custody.certificates.vaultID},
                {"item_id", memberOrNull(package, "item_id")},
                {"revision", memberOrNull(package, "item_revision")},
                {"operation", "update"},
                {"writer", writerOf(custody, writer)},
                {"protected_packages", Json{{trimText(memberOrNull(package, "field_name")), entry}}},
                {"issued_at_epoch_ms", issuedAtEpochMs},
                {"nonce", "revision_nonce_kit"},
                {"previous_revision_proof_hash", nullptr},
                {"source_id", "source_kit"},
                {"vault_key_epoch", memberOrNull(wrap, "vault_key_epoch")}};
}

// Takes the proof by value, so the caller's copy stays as it was. Only the signature is renewed:
// "payload_hash" keeps its value even if the payload has changed since.
Json resignRevisionProof(Json proof, const ExactUseCustodyKit& custody) {
    // The signature covers the body without itself, so an old one has to go before the message is
    // built.
    proof.erase("signature");
    Bytes message = canonicalJSONData(proof);
    // The proof's own "writer_kind" picks the key, so altering that field also changes who signs.
    // Any kind other than "requester_machine" gets the authorizer's signer key.
    Bytes signature = memberOrNull(proof, "writer_kind") == "requester_machine" ? custody.signAsMachine(message)
                                                                  : custody.certificates.signerKey.signDer(message);
    proof["signature"] = standardBase64Encode(signature);
    return proof;
}

Json signRevisionProof(const Json& payload, const ExactUseCustodyKit& custody) {
    auto field = [&](const char* key) { return memberOrNull(payload, key); };
    // The lambda returns a copy, which this const reference keeps alive for writerField to use.
    const Json& writer = field("writer");
    auto writerField = [&](const char* key) { return memberOrNull(writer, key); };
    bool machine = writerField("writer_kind") == "requester_machine";
    // The body repeats payload fields, some under new names: "revision" becomes "item_revision",
    // and the writer's "key_id" becomes "writer_key_id".
    Json proof{{"type", "corvane.protected_item_revision_proof.v1"},
               {"version", 1},
               {"trust_source", machine ? "local_requester" : "authorizer_device"},
               {"item_id", field("item_id")},
               {"item_revision", field("revision")},
               {"operation", field("operation")},
               {"previous_revision_proof_hash", field("previous_revision_proof_hash")},
               {"writer_kind", writerField("writer_kind")},
               {"writer_id", writerField("writer_id")},
               {"writer_key_id", writerField("key_id")},
               {"writer_key_fingerprint", writerField("key_fingerprint")},
               {"writer_key_algorithm", writerField("key_algorithm")},
               {"payload_hash", useSHA256(payload)},
               {"issued_at_epoch_ms", field("issued_at_epoch_ms")},
               {"nonce", field("nonce")},
               {"source_id", field("source_id")}};
    return resignRevisionProof(std::move(proof), custody);
}

Json packageUseSources(const Json& package, const Json& revisionPayload, const Json& revisionProof,
                       const ExactUseCustodyKit& custody) {
    // The proof hash is taken over the proof as passed, signature included, so call this after any
    // re-signing. The certificate chain is always empty, and the certificate and wrapped vault key
    // are the custody's current ones.
    return Json{{"secret_package", package},
                {"revision_payload", revisionPayload},
                {"revision_proof", revisionProof},
                {"revision_proof_hash", useSHA256(revisionProof)},
                {"vault_key_certificate", custody.currentCertificate},
                {"vault_key_certificate_chain", Json::array()},
                {"wrapped_vault_key", custody.currentWrap}};
}

Json sealedPackageUseSources(const ProtectedPackageSpec& spec, const ExactUseCustodyKit& custody,
                             RevisionWriter writer) {
    Json package = sealProtectedPackage(spec, custody);
    Json payload = revisionPayloadFor(package, custody, writer);
    return packageUseSources(package, payload, signRevisionProof(payload, custody), custody);
}

}  // namespace corvane::testing
