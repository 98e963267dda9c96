/*
 * Decides whether the package in an open request may be decrypted, with the stored exact-use state
 * as the reference. useVerifyPackage matches the package's hash, ties the package to a signed
 * revision, verifies the vault key certificate, compares vault, algorithm and version, and
 * authenticates the wrapped vault key last. Trust runs from a writer key in the state to the
 * signed proof, from the proof's payload hash to the revision payload, and from the payload's
 * entry to the package. Separate error codes tell a refused package, a refused revision binding
 * and a key mismatch apart.
 */
#include "actuator/exact_use/package_verification.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/custody/vault_key_wraps.hpp"
#include "actuator/exact_use/open_requests.hpp"
#include "actuator/exact_use/revision_format.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/p256.hpp"

namespace corvane {

namespace {

std::string packageText(const Json& object, std::string_view key) { return useText(memberOrNull(object, key)); }

void requireBinding(bool holds) {
    if (!holds) throw exactUseError(CorvaneExactUseError::revisionBindingRefused);
}
void requirePackage(bool holds) {
    if (!holds) throw exactUseError(CorvaneExactUseError::packageRefused);
}
void requireMatch(bool holds) {
    if (!holds) throw exactUseError(CorvaneExactUseError::keyBindingMismatch);
}

// The proof's value against the payload's, absent and null alike.
bool sameOptionalValue(const Json& proof, const Json& payload, std::string_view key) {
    // Comparing canonical forms works for values of whatever type. A proof without "source_id"
    // matches a payload where it is null, but not one where it is an empty string.
    return useCanonical(Json{{"value", memberOrNull(proof, key)}}) ==
           useCanonical(Json{{"value", memberOrNull(payload, key)}});
}

// Who may write a revision: the requester machine (its identity key) or the vault's authorizer
// device (its signer key), each with the fields the exact-use state keeps for it.
void verifyRequesterMachineWriter(const Json& proof, const Json& state, const Bytes& message, const Bytes& signature) {
    std::string fingerprint = packageText(state, "machine_identity_key_fingerprint");
    requireBinding(packageText(proof, "trust_source") == kRequesterMachineTrustSource);
    requireBinding(packageText(proof, "writer_id") == packageText(state, "seeded_machine_id"));
    requireBinding(packageText(proof, "writer_key_algorithm") == kRequesterMachineKeyAlgorithm);
    requireBinding(packageText(proof, "writer_key_fingerprint") == fingerprint);
    // This writer's key ID is cut from the start of the fingerprint, whereas the authorizer
    // device's is a state field of its own. A fingerprint shorter than that length is taken whole.
    requireBinding(packageText(proof, "writer_key_id") == fingerprint.substr(0, kRevisionKeyIDLength));
    // The public key comes from the state and not from the request: the proof only names its
    // writer, and the signature has to fit the key already on record.
    std::optional<Bytes> publicKey = standardBase64Decode(packageText(state, "machine_identity_public_key"));
    requireBinding(publicKey.has_value());
    requireBinding(crypto::mlDsa65Verify(*publicKey, message, signature));
}

void verifyAuthorizerDeviceWriter(const Json& proof, const Json& state, const Bytes& message, const Bytes& signature) {
    requireBinding(packageText(proof, "trust_source") == kAuthorizerDeviceTrustSource);
    requireBinding(packageText(proof, "writer_id") == packageText(state, "signer_device_id"));
    requireBinding(packageText(proof, "writer_key_algorithm") == kAuthorizerDeviceKeyAlgorithm);
    requireBinding(packageText(proof, "writer_key_id") == packageText(state, "signer_key_id"));
    requireBinding(packageText(proof, "writer_key_fingerprint") == packageText(state, "signer_key_fingerprint"));
    std::optional<Bytes> publicKey = standardBase64Decode(packageText(state, "signer_public_key"));
    requireBinding(publicKey.has_value());
    // The check reports a malformed signature by throwing its own error, which is turned into the
    // binding refusal here. The public key check after it is not wrapped, so an unusable key in
    // the state surfaces under that check's own error.
    try {
        crypto::p256CheckDerSignature(signature);
    } catch (const CorvaneError&) {
        requireBinding(false);
    }
    crypto::p256CheckPublicKey(*publicKey);
    requireBinding(crypto::p256VerifyDer(*publicKey, message, signature));
}

}  // namespace

// Compares the fields first and verifies the signature last, so nothing in the proof or payload
// may be relied on until this function has returned. Each failed comparison gives the same
// refusal, which does not tell which field differed.
void useVerifyRevisionBinding(const Json& request, const Json& approved, const Json& package, const Json& state) {
    const Json& payload = memberOrNull(request, "revision_payload");
    const Json& proof = memberOrNull(request, "revision_proof");
    const Json& writer = memberOrNull(payload, "writer");
    const Json& packages = memberOrNull(payload, "protected_packages");
    // The entry is chosen by the approved field name: a package for "password" is held against the
    // "password" entry, even when the same revision protects other fields too.
    const Json& entry = memberOrNull(packages, packageText(approved, "field_name"));
    requireBinding(payload.is_object() && proof.is_object() && writer.is_object() && packages.is_object() &&
                   entry.is_object());
    // An extra member in the proof or writer is refused, not ignored, so a format with a new field
    // needs its key set changed as well.
    requireBinding(keysOf(proof) == revisionProofKeys() && keysOf(writer) == revisionWriterKeys());

    requireBinding(packageText(payload, "type") == kRevisionPayloadType && useInt(payload, "version") == kRevisionFormatVersion);
    requireBinding(packageText(proof, "type") == kRevisionProofType && useInt(proof, "version") == kRevisionFormatVersion);
    std::string proofHashText = packageText(request, "revision_proof_hash");
    requireBinding(!proofHashText.empty() && proofHashText == packageText(approved, "revision_proof_sha256") &&
                   proofHashText == useSHA256(proof));
    // The signature covers the proof alone. This hash extends it to the payload; without it the
    // payload's fields that the proof does not repeat, such as its package entries, would be
    // unsigned.
    requireBinding(packageText(proof, "payload_hash") == useSHA256(payload));
    requireBinding(packageText(proof, "item_id") == packageText(approved, "item_id"));
    requireBinding(useInt(proof, "item_revision") == useInt(payload, "revision"));
    requireBinding(packageText(proof, "operation") == packageText(payload, "operation"));
    requireBinding(packageText(proof, "writer_kind") == packageText(writer, "writer_kind"));
    requireBinding(packageText(proof, "writer_id") == packageText(writer, "writer_id"));
    requireBinding(packageText(proof, "writer_key_id") == packageText(writer, "key_id"));
    requireBinding(packageText(proof, "writer_key_fingerprint") == packageText(writer, "key_fingerprint"));
    requireBinding(packageText(proof, "writer_key_algorithm") == packageText(writer, "key_algorithm"));
    requireBinding(useInt(proof, "issued_at_epoch_ms") == useInt(payload, "issued_at_epoch_ms"));
    requireBinding(packageText(proof, "nonce") == packageText(payload, "nonce"));
    requireBinding(sameOptionalValue(proof, payload, "previous_revision_proof_hash"));
    requireBinding(sameOptionalValue(proof, payload, "source_id"));
    requireBinding(packageText(payload, "vault_id") == packageText(approved, "vault_id"));
    requireBinding(packageText(payload, "item_id") == packageText(approved, "item_id"));

    // The same step one level down: the payload, already fixed by the proof, fixes the package by
    // its hash.
    requireBinding(packageText(entry, "package_hash") == useSHA256(package));
    requireBinding(packageText(entry, "package_id") == packageText(package, "package_id"));
    const Json& entryWrap = memberOrNull(entry, "wrapped_item_key");
    const Json& packageWrap = memberOrNull(package, "wrapped_item_key");
    requireBinding(entryWrap.is_object() && packageWrap.is_object());
    std::optional<std::int64_t> packageEpoch = useInt(packageWrap, "vault_key_epoch");
    // An epoch that cannot be read becomes 0 and fails the test below, so valid epochs start at 1.
    // With 3 in the payload, the package's wrap and the entry's wrap must both say 3; an absent
    // one is an empty optional and equals no number.
    std::int64_t payloadEpoch = useInt(payload, "vault_key_epoch").value_or(0);
    requireBinding(payloadEpoch > 0 && packageEpoch == payloadEpoch);
    requireBinding(useInt(entryWrap, "vault_key_epoch") == packageEpoch);
    requireBinding(packageText(entryWrap, "algorithm") == useWrappedItemKeyAlgorithm);
    requireBinding(packageText(entryWrap, "wrap_sha256") == useSHA256(packageWrap));

    // A signature cannot cover itself, so it is removed from a copy and the rest is brought into
    // canonical form to rebuild the signed bytes. The original stays whole because the proof hash
    // compared above includes the signature.
    Json unsignedProof = proof;
    unsignedProof.erase("signature");
    std::optional<Bytes> signature = standardBase64Decode(packageText(proof, "signature"));
    requireBinding(signature.has_value());
    Bytes message = useCanonical(unsignedProof);
    std::string writerKind = packageText(proof, "writer_kind");
    // The kind selects which key of the state must have signed. It is part of the signed message,
    // so it cannot be switched without breaking the signature, and a new kind of writer needs a
    // branch of its own here.
    if (writerKind == kRequesterMachineWriterKind) {
        verifyRequesterMachineWriter(proof, state, message, *signature);
    } else if (writerKind == kAuthorizerDeviceWriterKind) {
        verifyAuthorizerDeviceWriter(proof, state, message, *signature);
    } else {
        requireBinding(false);
    }
}

UseVerifiedPackage useVerifyPackage(const Json& request) {
    std::optional<Json> loaded = loadUseState();
    // Without a stored state, or with one that is not "active", the request is refused before its
    // content is looked at.
    requirePackage(loaded.has_value() && packageText(*loaded, "state") == "active");
    Json state = std::move(*loaded);

    const Json& package = memberOrNull(request, "package");
    requirePackage(package.is_object());
    requirePackage(packageText(request, "package_sha256") == useSHA256(package));
    const Json& packageAAD = memberOrNull(package, "aad");
    const Json& itemKeyWrap = memberOrNull(package, "wrapped_item_key");
    const Json& certificate = memberOrNull(request, "vault_key_certificate");
    const Json& wrappedVaultKey = memberOrNull(request, "wrapped_vault_key");
    requirePackage(packageAAD.is_object());
    requirePackage(itemKeyWrap.is_object());
    requirePackage(certificate.is_object());
    requirePackage(wrappedVaultKey.is_object());

    // The AAD and the item key wrap are tested above so that their absence gives the package
    // error; a request with a wrong key set fails in this call with the open-request error
    // instead.
    Json approved = useExactPackageUse(request);
    useVerifyRevisionBinding(request, approved, package, state);

    std::string vaultID = packageText(state, "vault_id");
    // This comes before the wrapped vault key is authenticated because that step needs the latest
    // certificate and the chain returned here.
    VerifiedVaultKeyChain verified = useVerifyVaultKeyCertificate(
        certificate, useVaultKeyCertificateChainOf(memberOrNull(request, "vault_key_certificate_chain")), state);

    // The revision binding has already required this same epoch to equal a positive one, so the
    // value used from here on is at least 1.
    std::optional<std::int64_t> epoch = useInt(itemKeyWrap, "vault_key_epoch");
    requireMatch(epoch.has_value());
    // The approved vault ID stems from the revision payload, the next two from the package and its
    // wrap. With "v1" in the state, a package of "v2" is refused even if its revision is properly
    // signed. The vault named in the AAD is compared with the wrap's later, when the value is
    // opened.
    requireMatch(packageText(approved, "vault_id") == vaultID);
    requireMatch(packageText(package, "vault_id") == vaultID);
    requireMatch(packageText(itemKeyWrap, "vault_id") == vaultID);
    requireMatch(packageText(itemKeyWrap, "algorithm") == useWrappedItemKeyAlgorithm);
    requireMatch(useInt(packageAAD, "version") == useBlindPackageVersion);
    requireMatch(packageText(package, "algorithm") == useBlindPackageAlgorithm);
    for (std::string_view key : {"package_id", "item_id", "field_name"}) {
        requireMatch(packageText(approved, key) == packageText(package, key));
    }
    // The decoded bytes are dropped: what counts is that the state's key representation can be
    // decoded, which is settled before the wrap is authenticated.
    requireMatch(useDecode(packageText(state, "key_representation")).has_value());
    useAuthenticateVaultKeyWrap(verified.latest, verified.chain, packageText(state, "seeded_machine_id"), *epoch,
                                wrappedVaultKey, state);

    // The state is moved out only now because the calls above still read it. A UseVerifiedPackage
    // built here has passed all these checks, and useDecryptPackage relies on that instead of
    // repeating them.
    return UseVerifiedPackage{request, std::move(state), package, packageAAD, wrappedVaultKey, *epoch};
}

}  // namespace corvane
