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

void require(bool holds) {
    if (!holds) throw browserActuatorError(CorvaneBrowserActuatorError::writebackBodyRefused);
}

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

}  // namespace

Json browserActuatorFinalizeWritebackBody(const Json& protectedPackage, const Json& payload,
                                          const Json& browserContext) {
    const Json& plan = memberOrNull(payload, "writeback_plan");
    require(plan.is_object());
    const Json& certificate = memberOrNull(plan, "vault_key_certificate");
    require(certificate.is_object());
    const std::string fieldName = text(payload, "field_name");
    require(!fieldName.empty());
    const std::string itemID = text(plan, "item_id");
    require(!itemID.empty());
    const std::int64_t revision = intField(plan, "item_revision").value_or(0);
    require(revision > 0);
    const std::string operation = text(plan, "operation");
    require(operation == "create" || operation == "update");

    Json lifecycle = loadedActiveLifecycle();
    const std::optional<Bytes> machinePublicKey = standardBase64Decode(text(lifecycle, "machine_identity_public_key"));
    require(machinePublicKey.has_value());
    const std::string vaultID = text(lifecycle, "vault_id");
    const VerifiedVaultKeyChain verified = requesterVerifyVaultKeyCertificate(
        certificate, useVaultKeyCertificateChainOf(memberOrNull(plan, "vault_key_certificate_chain")), lifecycle);
    const std::int64_t vaultKeyEpoch = intField(verified.latest, "vault_key_epoch").value_or(0);
    require(vaultKeyEpoch > 0);
    require(text(certificate, "vault_id") == vaultID);
    require(text(verified.latest, "vault_id") == vaultID);
    require(intField(plan, "vault_key_epoch").value_or(0) == vaultKeyEpoch);

    const Json& wrap = memberOrNull(protectedPackage, "wrapped_item_key");
    require(wrap.is_object());
    require(text(wrap, "vault_id") == vaultID);
    // The package travels on as it is, beside a proof that states these numbers: each must be the
    // very integer, not a number or boolean that merely reads as it.
    require(integerField(wrap, "vault_key_epoch") == vaultKeyEpoch);
    require(text(wrap, "algorithm") == requesterWrappedItemKeyAlgorithm);
    require(text(protectedPackage, "vault_id") == vaultID);
    require(text(protectedPackage, "algorithm") == requesterBlindPackageAlgorithm);
    require(text(protectedPackage, "item_id") == itemID);
    require(text(protectedPackage, "field_name") == fieldName);
    require(integerField(protectedPackage, "item_revision") == revision);

    const std::string fingerprint = sha256Hex(*machinePublicKey);
    ProtectedItemRevision written;
    written.vaultID = vaultID;
    written.vaultKeyEpoch = vaultKeyEpoch;
    written.itemID = itemID;
    written.operation = operation;
    written.revision = revision;
    written.previousRevisionProofHash = memberOrNull(plan, "previous_revision_proof_hash");
    written.kind = memberOrNull(payload, "kind");
    written.title = memberOrNull(payload, "title");
    written.safeMetadata = safeMetadataOf(payload);
    written.fieldName = fieldName;
    written.packageReference = revisionPackageReference(protectedPackage, vaultKeyEpoch);
    written.trustSource = kRequesterMachineTrustSource;
    written.writer = requesterMachineRevisionWriter(text(lifecycle, "seeded_machine_id"), fingerprint);
    written.issuedAtEpochMilliseconds = currentClock().wallMilliseconds();
    written.nonce = requesterRevisionNonce();
    written.sourceID = std::string(kSourceIDPrefix) + text(payload, "request_id");

    Json proof = unsignedRevisionProof(written, revisionPayload(written));
    proof["signature"] = standardBase64Encode(requesterMachineIdentitySignature(canonicalJSONData(proof)));

    return Json{{"request_id", memberOrNull(payload, "request_id")},
                {"browser_action", memberOrNull(payload, "browser_action")},
                {"item_id", itemID},
                {"kind", written.kind},
                {"title", written.title},
                {"safe_metadata", written.safeMetadata},
                {"field_name", fieldName},
                {"protected_packages", Json{{fieldName, protectedPackage}}},
                {"authority_fields", Json::object()},
                {"browser_context", browserContext},
                {"item_revision", revision},
                {"previous_revision_proof_hash", written.previousRevisionProofHash},
                {"revision_proof", std::move(proof)}};
}

}  // namespace corvane
