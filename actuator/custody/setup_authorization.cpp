/*
 * Decides whether an enrollment authorization may turn a pending setup record into an active one,
 * and builds that active record. The authorization is taken without its signature, bound field by
 * field to the pending record, checked against the signer key held there, and then searched for a
 * vault key grant to this machine. Only after all three steps is the certificate's pin merged into
 * a copy of the pending record. The active record has to be built from that copy, because the new
 * pin exists nowhere else. Nothing here writes to storage or reads a clock.
 */
#include "actuator/custody/setup_authorization.hpp"

#include <array>
#include <set>

#include "actuator/custody/enrollment_claim.hpp"
#include "actuator/custody/setup_authorization_error.hpp"
#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/p256.hpp"

namespace corvane {

namespace {

// These codes reach the diagnostic log only; the thrown error is the same for each of them. A
// check added under an existing code cannot be told apart from its neighbours in the log.
constexpr std::string_view kShapeOrBinding = "setup_authorization_shape_or_binding";
constexpr std::string_view kSignature = "setup_authorization_signature";
constexpr std::string_view kVaultKeyAbsent = "setup_authorization_vault_key_absent";
constexpr std::string_view kVaultKeyGrant = "setup_authorization_vault_key_grant";
constexpr std::string_view kPinRollback = "setup_authorization_pin_rollback";

// Compared as a whole set, so a missing field and an extra one are both refused. `signature` is
// not listed because it is erased before the comparison. A new authorization field must be added
// here before any authorization carrying it can pass.
const std::set<std::string> kAuthorizationKeys{
    "type", "version", "decision", "tenant_id", "vault_id", "core_base_url", "bootstrap_token_id",
    "ceremony_id", "request_id", "approval_id", "requester_claim_sha256", "machine_display_name",
    "machine_identity", "secret_unwrap", "issued_at_epoch_ms", "expires_at_epoch_ms", "signer_device_id",
    "signing_key_id", "signing_key_fingerprint", "requester_runtime_digest", "requester_runtime_manifest_sha256",
    "requester_runtime_release_sequence", "seeded_machine_id", "vault_key_certificate",
    "initial_wrapped_vault_key"};
const std::set<std::string> kDescriptorKeys{"public_key", "key_algorithm", "key_id", "key_fingerprint",
                                            "key_version"};

// Authorization field and the pending record field it must equal, in the order they are tested.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kBoundTexts{{
    {"signing_key_id", "signer_key_id"},
    {"signing_key_fingerprint", "signer_key_fingerprint"},
    {"bootstrap_token_id", "bootstrap_token_id"},
    {"signer_device_id", "signer_device_id"},
    {"ceremony_id", "ceremony_nonce"},
    {"requester_claim_sha256", "requester_claim_sha256"},
    {"tenant_id", "tenant_id"},
    {"vault_id", "vault_id"},
    {"core_base_url", "core_base_url"},
    {"machine_display_name", "machine_display_name"},
}};

// Pending record fields carried into the active record as trimmed texts.
constexpr std::array<std::string_view, 18> kCarriedTexts{
    "machine_identity_public_key", "secret_unwrap_public_key", "setup_artifact_sha256", "ceremony_nonce",
    "bootstrap_token_id", "tenant_id", "vault_id", "core_base_url", "requester_claim_sha256", "signer_device_id",
    "signer_public_key", "signer_key_id", "signer_key_fingerprint", "requester_runtime_digest",
    "requester_runtime_manifest_sha256", "requester_runtime_receipt_carrier_sha256",
    "requester_runtime_receipt_carrier_cdhash", "requester_runtime_receipt_resource_sha256"};

[[noreturn]] void refuse(std::string_view reason) { throw requesterSetupAuthorizationError(reason); }

// The condition is evaluated before the call, so a value that may be absent needs an earlier
// `require`, or a test to its left in the same `&&` expression, before it is dereferenced.
void require(bool holds, std::string_view reason) {
    if (!holds) refuse(reason);
}



// Standard base64 of the trimmed text; zero bytes when it does not decode, so a digest of it
// matches nothing that was made from a real key.
Bytes decodedOrEmpty(const Json& record, std::string_view key) {
    return standardBase64Decode(textField(record, key)).value_or(Bytes{});
}

// The key descriptor rules: the key equals the pending one, the algorithm, the fingerprint of the
// pending key, the key id from its own fingerprint, version 1.
void requireDescriptor(const Json& descriptor, const Json& pending, std::string_view pendingKeyField,
                       std::string_view algorithm) {
    require(textField(descriptor, "public_key") == textField(pending, pendingKeyField), kShapeOrBinding);
    require(textField(descriptor, "key_algorithm") == algorithm, kShapeOrBinding);
    std::string fingerprint = textField(descriptor, "key_fingerprint");
    require(fingerprint == sha256Hex(decodedOrEmpty(pending, pendingKeyField)), kShapeOrBinding);
    // The fingerprint has just been matched to a SHA-256 hex text, so it has 64 characters and the
    // key id must be its first 16.
    require(textField(descriptor, "key_id") == fingerprint.substr(0, 16), kShapeOrBinding);
    require(intField(descriptor, "key_version") == 1, kShapeOrBinding);
}

// An empty array qualifies. One element of another type disqualifies the whole array, not just
// that element.
bool isAuthorizationArrayOf(const Json& value, Json::value_t type) {
    if (!value.is_array()) return false;
    for (const Json& element : value) {
        if (element.type() != type) return false;
    }
    return true;
}

// The authorization names this setup: its type and decision, every field bound to the pending
// record, the machine id of the pending key, the runtime, both key descriptors and a window
// inside the pending one.
void requireBoundToPending(const Json& a, const Json& pending) {
    require(keysOf(a) == kAuthorizationKeys, kShapeOrBinding);
    require(textField(a, "type") == kRequesterEnrollmentAuthorizationType, kShapeOrBinding);
    require(intField(a, "version") == 1, kShapeOrBinding);
    require(textField(a, "decision") == kRequesterEnrollmentDecision, kShapeOrBinding);
    for (const auto& [field, pendingField] : kBoundTexts) {
        require(textField(a, field) == textField(pending, pendingField), kShapeOrBinding);
    }
    // The id is recomputed from the pending machine key, so later steps can use the
    // authorization's `seeded_machine_id` as the id of this machine's key.
    require(textField(a, "seeded_machine_id") ==
                requesterSeededMachineID(decodedOrEmpty(pending, "machine_identity_public_key")),
            kShapeOrBinding);
    // The pending record is not consulted for these two ids, so they only have to be non-empty.
    require(!textField(a, "request_id").empty() && !textField(a, "approval_id").empty(), kShapeOrBinding);
    require(textField(a, "requester_runtime_digest") == textField(pending, "requester_runtime_digest"),
            kShapeOrBinding);
    require(textField(a, "requester_runtime_manifest_sha256") ==
                textField(pending, "requester_runtime_manifest_sha256"),
            kShapeOrBinding);
    // Presence is tested separately because two absent optionals compare equal: without it, a
    // sequence missing on both sides would pass as a match.
    std::optional<std::int64_t> releaseSequence = intField(a, "requester_runtime_release_sequence");
    require(releaseSequence && releaseSequence == intField(pending, "requester_runtime_release_sequence"),
            kShapeOrBinding);
    const Json& machineIdentity = memberOrNull(a, "machine_identity");
    const Json& secretUnwrap = memberOrNull(a, "secret_unwrap");
    require(machineIdentity.is_object() && keysOf(machineIdentity) == kDescriptorKeys, kShapeOrBinding);
    require(secretUnwrap.is_object() && keysOf(secretUnwrap) == kDescriptorKeys, kShapeOrBinding);
    requireDescriptor(machineIdentity, pending, "machine_identity_public_key", kRequesterMachineIdentityKeyAlgorithm);
    requireDescriptor(secretUnwrap, pending, "secret_unwrap_public_key", corvaneRequesterUnwrapRecipientAlgorithm);

    std::optional<std::int64_t> issued = intField(a, "issued_at_epoch_ms");
    std::optional<std::int64_t> expires = intField(a, "expires_at_epoch_ms");
    std::optional<std::int64_t> pendingIssued = intField(pending, "issued_at_epoch_ms");
    std::optional<std::int64_t> pendingExpires = intField(pending, "expires_at_epoch_ms");
    require(issued && expires && pendingIssued && pendingExpires, kShapeOrBinding);
    // The window may touch the pending bounds but not cross them, and it cannot be empty. With a
    // pending window of 1000 to 9000, 1000 to 9000 and 2000 to 8000 pass, while 2000 to 9001, 999
    // to 8000 and 2000 to 2000 are refused. The current time plays no part here.
    require(*pendingIssued <= *issued && *issued < *expires && *expires <= *pendingExpires, kShapeOrBinding);
}

// The signer device of the pending record signed the authorization.
void requireSignedBySigner(const Json& a, const Json& pending, const std::string& signatureText) {
    // The key comes from the pending record and not from the authorization, so an authorization
    // cannot bring along the key that vouches for it.
    std::optional<Bytes> signerKey = standardBase64Decode(textField(pending, "signer_public_key"));
    std::optional<Bytes> signature = standardBase64Decode(signatureText);
    require(signerKey && signature, kShapeOrBinding);

    // These two throw their own errors for a malformed key or signature, so `kSignature` is left
    // to mean that well-formed input did not verify.
    crypto::p256CheckPublicKey(*signerKey);
    crypto::p256CheckDerSignature(*signature);
    require(crypto::p256VerifyDer(*signerKey, canonicalJSONData(a), *signature), kSignature);
}

// The vault key certificate grants this machine's unwrap key the initial wrapped vault key.
void requireVaultKeyGrant(const Json& a, const Json& pending) {
    const Json& certificate = memberOrNull(a, "vault_key_certificate");
    const Json& wrap = memberOrNull(a, "initial_wrapped_vault_key");
    // The exact key set has already shown that both members exist; this catches a null or any
    // other value that is not an object.
    require(certificate.is_object() && wrap.is_object(), kVaultKeyAbsent);
    // This must hold before the certificate's epoch and holders are read. Its refusals are the
    // generic lifecycle error without a reason code from this file.
    requesterVerifyCertificateSignature(certificate, pending);

    const Json& secretUnwrap = memberOrNull(a, "secret_unwrap");
    require(textField(certificate, "vault_id") == textField(pending, "vault_id"), kVaultKeyGrant);
    std::optional<std::int64_t> epoch = intField(certificate, "vault_key_epoch");
    require(epoch && *epoch > 0, kVaultKeyGrant);
    // The lookup uses the id already tied to the pending machine key, so a certificate that lists
    // only other machines has no holder to return and is refused.
    std::optional<Json> holder = requesterCertificateHolder(certificate, textField(a, "seeded_machine_id"));
    require(holder.has_value(), kVaultKeyGrant);
    require(textField(*holder, "key_fingerprint") == textField(secretUnwrap, "key_fingerprint"), kVaultKeyGrant);
    require(textField(*holder, "key_id") == textField(secretUnwrap, "key_id"), kVaultKeyGrant);
    require(intField(*holder, "key_version") == 1, kVaultKeyGrant);
    require(textField(*holder, "key_algorithm") == corvaneRequesterUnwrapRecipientAlgorithm, kVaultKeyGrant);
    // The holder entry commits to one particular wrap by the digest of its canonical JSON. A wrap
    // made for another holder or epoch has a different digest and is refused even though the
    // certificate itself is valid.
    require(textField(*holder, "wrapped_vault_key_sha256") == sha256Hex(canonicalJSONData(wrap)), kVaultKeyGrant);
}

}  // namespace

// The digest is taken over the decoded key bytes, not their base64 text. The result has 79
// characters: 15 of prefix and 64 of hex.
std::string requesterSeededMachineID(const Bytes& machinePublicKey) {
    return std::string(kSeededMachineIDPrefix) + sha256Hex(machinePublicKey);
}

// Each number is compared on its own, so a higher sequence does not excuse a lower epoch. With
// sequence 5, epoch 3 and minimum 2 pinned, a candidate of 6, 3, 2 by the same signer is accepted
// and 6, 2, 2 is a rollback. Gaps are allowed: a jump from 5 to 9 passes, since no chain is
// followed here.
bool vaultPinRollsBack(const Json& pinned, const Json& candidate) {
    auto number = [](const Json& pin, std::string_view key) { return intField(pin, key).value_or(0); };
    std::int64_t pinnedSequence = number(pinned, "certificate_sequence");
    std::int64_t sequence = number(candidate, "certificate_sequence");
    if (textField(pinned, "signer_key_fingerprint") != textField(candidate, "signer_key_fingerprint")) return true;
    if (sequence < pinnedSequence) return true;
    if (number(candidate, "vault_key_epoch") < number(pinned, "vault_key_epoch")) return true;
    if (number(candidate, "minimum_accepted_epoch") < number(pinned, "minimum_accepted_epoch")) return true;
    return sequence == pinnedSequence &&
           textField(candidate, "certificate_hash") != textField(pinned, "certificate_hash");
}

Json verifySetupAuthorizationAgainstPending(const Json& authorization, const Json& pending) {
    require(authorization.is_object(), kShapeOrBinding);
    // Works on a copy because the signature covers the canonical JSON without the `signature`
    // member, while the caller's object must keep it for the digest stored in the active record.
    Json unsignedAuthorization = authorization;
    std::string signatureText = textField(unsignedAuthorization, "signature");
    unsignedAuthorization.erase("signature");
    const Json& a = unsignedAuthorization;

    // The order decides which reason is logged when several checks would fail. It also means that
    // the vault key members are interpreted only once the signature over them has been verified.
    requireBoundToPending(a, pending);
    requireSignedBySigner(a, pending, signatureText);
    requireVaultKeyGrant(a, pending);

    // The certificate's pin joins the pending record's, never rolling one back.
    Json pins = vaultPinsOf(pending);
    Json pin = requesterVaultKeyCertificatePin(memberOrNull(a, "vault_key_certificate"));
    std::string vaultID = pin["vault_id"].get<std::string>();
    auto pinned = pins.find(vaultID);
    // A vault without a pin accepts this one as its first. Otherwise the old pin has to be
    // compared before the assignment below replaces it; pins of other vaults stay as they are.
    require(pinned == pins.end() || !vaultPinRollsBack(*pinned, pin), kPinRollback);
    pins[vaultID] = pin;
    Json verified = pending;
    verified["vault_pins"] = pins;
    return verified;
}

Json requesterActiveLifecycleRecord(const Json& pending, const Json& authorization,
                                    const std::string& seededMachineID, std::int64_t createdAtEpochMs) {
    Json record{{"version", 1}, {"state", "active"}};
    for (std::string_view field : kCarriedTexts) record[std::string(field)] = textField(pending, field);
    // Digests the authorization exactly as passed in. Handing over the copy without its signature
    // would give a different value.
    record["enrollment_authorization_sha256"] = sha256Hex(canonicalJSONData(authorization));
    record["seeded_machine_id"] = seededMachineID;
    const Json& profiles = memberOrNull(pending, "approved_profiles");
    // A list that is missing or holds an element of the wrong type becomes an empty list, so the
    // active record always has an array here. The same goes for the consumed authorizations below.
    record["approved_profiles"] = isAuthorizationArrayOf(profiles, Json::value_t::object) ? profiles : Json::array();
    const Json& consumed = memberOrNull(pending, "consumed_action_authorizations");
    record["consumed_action_authorizations"] = isAuthorizationArrayOf(consumed, Json::value_t::string) ? consumed : Json::array();
    record["requester_runtime_release_sequence"] = intField(pending, "requester_runtime_release_sequence").value_or(0);
    record["created_at_epoch_ms"] = createdAtEpochMs;
    // Brings in `vault_pins`. `pending` must therefore be the record returned by the verification;
    // the stored pending record would lack the pin just accepted.
    record.update(requesterVaultKeyPins(pending));
    return record;
}

}  // namespace corvane
