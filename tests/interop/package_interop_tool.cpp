// Our side of the protected-package cross-check (protected_packages.check.mjs). Reads one JSON
// request on standard input and writes one JSON answer.
//
//   machine: {signer}                      -> {state}: a new enclave unwrap key and machine key,
//            saved as the active exact-use state trusting the given signer device
//   verify:  {request}                     -> {vaultKeyEpoch} or {error} ("domain#code")
//   seal:    {vaultKey (hex), vaultID, epoch, spec} -> {package}: the test kit's sealing
//
// The check gives every call the same private home, so the state "machine" saves is the one
// "verify" reads.
#include <string>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/exact_use/package_verification.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/corvane_error.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/interop/interop_tool.hpp"
#include "tests/support/protected_package_kit.hpp"

namespace {

using corvane::Json;

Json machine(const Json& signer) {
    auto unwrapKey = corvane::secure_enclave::MlKem768EnclaveKey::create();
    corvane::crypto::MlDsa65KeyPair machineKey = corvane::crypto::mlDsa65GenerateKeyPair();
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
               {"machine_identity_public_key", corvane::standardBase64Encode(machineKey.publicKey)},
               {"machine_identity_key_fingerprint", corvane::sha256Hex(machineKey.publicKey)},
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

}  // namespace

int main() {
    return corvane::interop::runInteropTool(
        "package interop tool",
        {{"machine", [](const Json& request) { return machine(request.at("signer")); }}, {"verify", verify}, {"seal", seal}});
}
