/*
 * Turns a sealed package and the payload of its delivery job into the signed body of a writeback
 * request. The plan is first reduced to item, field, revision and operation, then the lifecycle
 * record and the certificate chain settle the vault and its key epoch, and the package is compared
 * with both results. A revision is assembled only after these checks pass, and the proof built
 * from it is signed last. Proof and body draw on the same revision value, so what they both state
 * cannot drift apart.
 */
#include "actuator/browser_channel/writeback_body.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "actuator/browser_channel/browser_actuator_error.hpp"
#include "actuator/core_channel/machine_identity_signature.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/custody/vault_key_certificates.hpp"
#include "actuator/exact_use/revision_format.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"

namespace corvane {
namespace {

// A revision this Mac writes names the delivery that produced the value.
inline constexpr std::string_view kSourceIDPrefix = "native_actuator:";

// Gives each failed check in this file the same error, so a caller learns that the body was
// refused but not which comparison refused it.
void require(bool holds) {
    if (!holds) throw browserActuatorError(CorvaneBrowserActuatorError::writebackBodyRefused);
}

// Comparisons made through this helper see trimmed text: an id stored as "item-1 " compares equal
// to "item-1".
std::string text(const Json& object, std::string_view key) { return trimText(memberOrNull(object, key)); }

// The safe metadata as received, an empty object when absent.
Json safeMetadataOf(const Json& payload) {
    const Json* metadata = memberIfPresent(payload, "safe_metadata");
    return metadata == nullptr ? Json::object() : *metadata;
}

// The active lifecycle record; whatever keeps it from loading is a refused writeback.
Json loadedActiveLifecycle() {
    try {
        return activeRequesterLifecycle();
    } catch (...) {
        throw browserActuatorError(CorvaneBrowserActuatorError::writebackBodyRefused);
    }
}

// What the plan says is written: which item and field, as which revision, by which operation.
struct PlannedWrite {
    std::string fieldName;
    std::string itemID;
    std::int64_t revision = 0;
    std::string operation;
};

// Reads the plan before any vault work, so an incomplete plan is refused without the lifecycle
// record being loaded or a certificate verified. The field name comes from the payload, the other
// three values from the plan.
PlannedWrite plannedWrite(const Json& payload, const Json& plan) {
    PlannedWrite planned;
    planned.fieldName = text(payload, "field_name");
    require(!planned.fieldName.empty());
    planned.itemID = text(plan, "item_id");
    require(!planned.itemID.empty());
    // Zero stands for a missing revision. The test below then refuses an absent, a zero and a
    // negative revision alike, and later code can rely on a revision of at least 1.
    planned.revision = intField(plan, "item_revision").value_or(0);
    require(planned.revision > 0);
    planned.operation = text(plan, "operation");
    // The match is exact, so "Update" is refused just as an empty operation is.
    require(planned.operation == "create" || planned.operation == "update");
    return planned;
}

// The vault the lifecycle names, its key epoch proved by the plan's certificate chain.
struct VerifiedVault {
    Json lifecycle;
    Bytes machinePublicKey;
    std::string vaultID;
    std::int64_t vaultKeyEpoch = 0;
};

// The lifecycle record is the side the others are measured against: vault id and machine key come
// from it, and the certificate, the chain's latest entry and the plan must agree with it. The
// epoch is taken from the verified chain and not from the plan. If the chain ends at epoch 4 and
// the plan says 3, the writeback is refused.
VerifiedVault verifiedVault(const Json& plan, const Json& certificate) {
    VerifiedVault vault;
    vault.lifecycle = loadedActiveLifecycle();
    std::optional<Bytes> machinePublicKey =
        standardBase64Decode(text(vault.lifecycle, "machine_identity_public_key"));
    require(machinePublicKey.has_value());
    vault.machinePublicKey = std::move(*machinePublicKey);
    vault.vaultID = text(vault.lifecycle, "vault_id");
    // This has to run before the epoch is read, since `verified.latest` is the certificate the
    // chain ends at once it has been verified. The checks after it only compare its result with
    // the plan and the record.
    const VerifiedVaultKeyChain verified = requesterVerifyVaultKeyCertificate(
        certificate, useVaultKeyCertificateChainOf(memberOrNull(plan, "vault_key_certificate_chain")), vault.lifecycle);
    vault.vaultKeyEpoch = intField(verified.latest, "vault_key_epoch").value_or(0);
    require(vault.vaultKeyEpoch > 0);
    // The vault id is checked on the plan's own certificate and on the latest of the chain,
    // because the two are separate objects and agreement of one says nothing about the other.
    require(text(certificate, "vault_id") == vault.vaultID);
    require(text(verified.latest, "vault_id") == vault.vaultID);
    require(intField(plan, "vault_key_epoch").value_or(0) == vault.vaultKeyEpoch);
    return vault;
}

// The package is the one planned, sealed for this vault and epoch.
void requirePackageMatches(const Json& protectedPackage, const PlannedWrite& planned, const VerifiedVault& vault) {
    // The wrapped key and the package each carry a vault id and an algorithm of their own. Both
    // pairs are checked, so a key wrapped for one vault cannot travel inside a package that names
    // another.
    const Json& wrap = memberOrNull(protectedPackage, "wrapped_item_key");
    require(wrap.is_object());
    require(text(wrap, "vault_id") == vault.vaultID);
    // The package travels on as it is, beside a proof that states these numbers: each must be the
    // very integer, not a number or boolean that merely reads as it.
    require(integerField(wrap, "vault_key_epoch") == vault.vaultKeyEpoch);
    require(text(wrap, "algorithm") == requesterWrappedItemKeyAlgorithm);
    require(text(protectedPackage, "vault_id") == vault.vaultID);
    require(text(protectedPackage, "algorithm") == requesterBlindPackageAlgorithm);
    require(text(protectedPackage, "item_id") == planned.itemID);
    require(text(protectedPackage, "field_name") == planned.fieldName);
    require(integerField(protectedPackage, "item_revision") == planned.revision);
}

// The revision this Mac writes, signed by nobody yet.
ProtectedItemRevision writtenRevision(const Json& protectedPackage, const Json& payload, const Json& plan,
                                      const PlannedWrite& planned, const VerifiedVault& vault) {
    // The fingerprint covers the decoded key bytes, not their base64 text, so it does not depend
    // on how the record spells the key.
    const std::string fingerprint = sha256Hex(vault.machinePublicKey);
    ProtectedItemRevision written;
    written.vaultID = vault.vaultID;
    written.vaultKeyEpoch = vault.vaultKeyEpoch;
    written.itemID = planned.itemID;
    written.operation = planned.operation;
    written.revision = planned.revision;
    // Previous hash, kind and title are copied as they are, without trimming, and stay null when
    // absent. The body later repeats them from here.
    written.previousRevisionProofHash = memberOrNull(plan, "previous_revision_proof_hash");
    written.kind = memberOrNull(payload, "kind");
    written.title = memberOrNull(payload, "title");
    written.safeMetadata = safeMetadataOf(payload);
    written.fieldName = planned.fieldName;
    written.packageReference = revisionPackageReference(protectedPackage, vault.vaultKeyEpoch);
    written.trustSource = kRequesterMachineTrustSource;
    written.writer = requesterMachineRevisionWriter(text(vault.lifecycle, "seeded_machine_id"), fingerprint);
    written.issuedAtEpochMilliseconds = currentClock().wallMilliseconds();
    written.nonce = requesterRevisionNonce();
    // A request id "r7" gives the source id "native_actuator:r7".
    written.sourceID = std::string(kSourceIDPrefix) + text(payload, "request_id");
    return written;
}

}  // namespace

// The order of the steps matters: the package can only be compared once plan and vault are known,
// and the machine key must sign nothing before that comparison has passed.
Json browserActuatorFinalizeWritebackBody(const Json& protectedPackage, const Json& payload,
                                          const Json& browserContext) {
    const Json& plan = memberOrNull(payload, "writeback_plan");
    require(plan.is_object());
    const Json& certificate = memberOrNull(plan, "vault_key_certificate");
    require(certificate.is_object());
    const PlannedWrite planned = plannedWrite(payload, plan);
    const VerifiedVault vault = verifiedVault(plan, certificate);
    requirePackageMatches(protectedPackage, planned, vault);

    const ProtectedItemRevision written = writtenRevision(protectedPackage, payload, plan, planned, vault);
    Json proof = unsignedRevisionProof(written, revisionPayload(written));
    // The signature covers the proof as it stands without a "signature" member, so whoever
    // verifies it must take that member out first. The right side of an assignment is evaluated
    // before the left since C++17. Taking a reference to the member in an earlier statement would
    // add a null "signature" to the signed bytes.
    proof["signature"] = standardBase64Encode(requesterMachineIdentitySignature(canonicalJSONData(proof)));

    // "protected_packages" is an object keyed by field name with a single entry: for the field
    // "password" it is {"password": package}. The proof can be moved because nothing reads it
    // afterwards.
    return Json{{"request_id", memberOrNull(payload, "request_id")},
                {"browser_action", memberOrNull(payload, "browser_action")},
                {"item_id", planned.itemID},
                {"kind", written.kind},
                {"title", written.title},
                {"safe_metadata", written.safeMetadata},
                {"field_name", planned.fieldName},
                {"protected_packages", Json{{planned.fieldName, protectedPackage}}},
                {"authority_fields", Json::object()},
                {"browser_context", browserContext},
                {"item_revision", planned.revision},
                {"previous_revision_proof_hash", written.previousRevisionProofHash},
                {"revision_proof", std::move(proof)}};
}

}  // namespace corvane
