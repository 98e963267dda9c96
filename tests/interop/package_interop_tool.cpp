// Our side of the protected-package cross-check (protected_packages.check.mjs). Reads one JSON
// request on standard input and writes one JSON answer.
//
//   machine:   {signer}                    -> {state}: a new enclave unwrap key and enclave machine
//              identity key, saved as the active exact-use state trusting the given signer device,
//              the machine key in custody under an active lifecycle record
//   verify:    {request}                   -> {vaultKeyEpoch} or {error} ("domain#code")
//   open:      {request}                   -> {value} or {error}: verified, then decrypted with the
//              vault key unwrapped in the software enclave
//   seal:      {vaultKey (hex), vaultID, epoch, spec} -> {package}: the test kit's sealing
//   writeback: {plaintext, plan}           -> {package, revision_payload, revision_proof, opened}: the
//              value protected by the actuator for a writeback it authorized, the revision naming
//              the package signed with the machine identity key, and the value the package reader
//              opens again under that revision
//
// The check gives every call the same private home, so the state "machine" saves is the one
// "verify" and "writeback" read.
#include <string>

#include "actuator/core_channel/machine_identity_signature.hpp"
#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/open_requests.hpp"
#include "actuator/exact_use/package_opening.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/exact_use/revision_format.hpp"
#include "actuator/exact_use/writeback_protection.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "platform/clock/clock.hpp"

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/exact_use/package_verification.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/interop/interop_tool.hpp"
#include "tests/support/protected_package_kit.hpp"

namespace {

using corvane::Json;

Json machine(const Json& signer) {
    auto unwrapKey = corvane::secure_enclave::MlKem768EnclaveKey::create();
    auto machineKey = corvane::secure_enclave::MlDsa65EnclaveKey::create();
    corvane::storeKeyRepresentation(machineKey.dataRepresentation(), corvane::requesterMachineIdentityKeyReference);
    corvane::storeRequesterLifecycleRecordAtomically(
        Json{{"version", 1},
             {"state", "active"},
             {"machine_identity_public_key", corvane::standardBase64Encode(machineKey.publicKey())}});
    std::string unwrapFingerprint = corvane::sha256Hex(unwrapKey.publicKey());
    corvane::Bytes signerKey = corvane::standardBase64Decode(signer.at("signer_public_key").get<std::string>()).value();
    std::string signerFingerprint = corvane::sha256Hex(signerKey);
    Json state{{"version", 1},
               {"state", "active"},
               {"vault_id", signer.at("vault_id")},
               {"seeded_machine_id", "seeded_machine_" + std::string(64, '9')},
               {"key_representation", corvane::useEncode(unwrapKey.dataRepresentation())},
               {"public_key", corvane::standardBase64Encode(unwrapKey.publicKey())},
               {"key_fingerprint", unwrapFingerprint},
               {"key_id", unwrapFingerprint.substr(0, 16)},
               {"key_version", 1},
               {"machine_identity_public_key", corvane::standardBase64Encode(machineKey.publicKey())},
               {"machine_identity_key_fingerprint", corvane::sha256Hex(machineKey.publicKey())},
               {"signer_device_id", signer.at("signer_device_id")},
               {"signer_key_id", signerFingerprint.substr(0, 16)},
               {"signer_key_fingerprint", signerFingerprint},
               {"signer_public_key", signer.at("signer_public_key")}};
    corvane::saveUseState(state);
    state.erase("key_representation");
    return Json{{"state", state}};
}

Json verify(const Json& request) {
    try {
        corvane::UseVerifiedPackage verified = corvane::useVerifyPackage(request.at("request"));
        return Json{{"vaultKeyEpoch", verified.vaultKeyEpoch}};
    } catch (const corvane::CorvaneError& error) {
        return corvane::interop::errorAnswer(error);
    }
}

Json open(const Json& request) {
    try {
        Json reply = corvane::useDecryptPackage(corvane::useVerifyPackage(request.at("request")));
        return Json{{"value", reply.at("secretValue")}};
    } catch (const corvane::CorvaneError& error) {
        return corvane::interop::errorAnswer(error);
    }
}

Json seal(const Json& request) {
    corvane::testing::ExactUseCustodyKit custody;
    custody.vaultKey = corvane::SecretBytes(corvane::hexDecode(request.at("vaultKey").get<std::string>()).value());
    custody.certificates.vaultID = request.at("vaultID").get<std::string>();
    custody.epoch = request.at("epoch").get<std::int64_t>();
    const Json& given = request.at("spec");
    corvane::testing::ProtectedPackageSpec spec;
    spec.packageID = given.at("package_id").get<std::string>();
    spec.itemID = given.at("item_id").get<std::string>();
    spec.fieldName = given.at("field_name").get<std::string>();
    spec.itemRevision = given.at("item_revision").get<std::int64_t>();
    spec.value = given.at("value").get<std::string>();
    return Json{{"package", corvane::testing::sealProtectedPackage(spec, custody)}};
}

// The revision a writeback from this Mac carries: the payload naming the package under its field,
// and the proof signed with the machine identity key.
std::pair<Json, Json> machineRevision(const Json& package, const Json& state) {
    std::string fingerprint = state.at("machine_identity_key_fingerprint").get<std::string>();
    corvane::ProtectedItemRevision written;
    written.vaultID = state.at("vault_id").get<std::string>();
    written.vaultKeyEpoch = package.at("wrapped_item_key").at("vault_key_epoch").get<std::int64_t>();
    written.itemID = package.at("item_id").get<std::string>();
    written.operation = "update";
    written.revision = package.at("item_revision").get<std::int64_t>();
    written.fieldName = package.at("field_name").get<std::string>();
    written.packageReference = corvane::revisionPackageReference(package, written.vaultKeyEpoch);
    written.trustSource = corvane::kRequesterMachineTrustSource;
    written.writer =
        corvane::requesterMachineRevisionWriter(state.at("seeded_machine_id").get<std::string>(), fingerprint);
    written.issuedAtEpochMilliseconds = corvane::currentClock().wallMilliseconds();
    written.nonce = corvane::requesterRevisionNonce();
    written.sourceID = "native_actuator:req_interop";
    Json payload = corvane::revisionPayload(written);
    Json proof = corvane::unsignedRevisionProof(written, payload);
    proof["signature"] = corvane::standardBase64Encode(
        corvane::requesterMachineIdentitySignature(corvane::canonicalJSONData(proof)));
    return {payload, proof};
}

// A writeback the actuator authorized (registered as a released action would register it), then
// protected; the sealed package is opened again by the package reader under its signed revision.
Json writeback(const Json& request) {
    Json plan = request.at("plan");
    Json payload{{"field_name", plan.at("field_name")}, {"writeback_plan", plan}};
    payload["writeback_plan"].erase("field_name");
    payload["exact_use_proof"] = Json{{"type", "corvane.native_exact_use_proof.v1"},
                                      {"nonce", corvane::randomNonceHex()},
                                      {"expires_at_epoch_ms", corvane::currentClock().wallMilliseconds() + 60000}};
    corvane::useWritebackAuthorizationLedger().registerAuthorization(payload["exact_use_proof"], payload, "job_interop",
                                                                     Json::object());
    try {
        Json reply = corvane::useProtectWriteback(Json{{"plaintext", request.at("plaintext")},
                                                       {"plan", plan},
                                                       {"job_id", "job_interop"},
                                                       {"execution_payload", payload},
                                                       {"observed_browser_context", Json::object()}});
        const Json& package = reply.at("protected_package");
        Json state = corvane::loadUseState().value();
        auto [revisionPayload, revisionProof] = machineRevision(package, state);
        Json open{{"package", package},
                  {"package_sha256", corvane::useSHA256(package)},
                  {"revision_payload", revisionPayload},
                  {"revision_proof", revisionProof},
                  {"revision_proof_hash", corvane::useSHA256(revisionProof)},
                  {"binding_name", "current_password"},
                  {"exact_use_proof", Json::object()},
                  {"exact_use_proof_sha256", ""},
                  {"vault_key_certificate", plan.at("vault_key_certificate")},
                  {"vault_key_certificate_chain", Json::array()},
                  {"wrapped_vault_key", plan.at("wrapped_vault_key")}};
        Json opened = corvane::useDecryptPackage(corvane::useVerifyPackage(open));
        return Json{{"package", package},
                    {"revision_payload", revisionPayload},
                    {"revision_proof", revisionProof},
                    {"opened", opened.at("secretValue")}};
    } catch (const corvane::CorvaneError& error) {
        return corvane::interop::errorAnswer(error);
    }
}

}  // namespace

int main() {
    return corvane::interop::runInteropTool(
        "package interop tool",
        {{"machine", [](const Json& request) { return machine(request.at("signer")); }}, {"verify", verify}, {"open", open}, {"seal", seal},
         {"writeback", writeback}});
}
