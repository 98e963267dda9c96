// Our side of the enrollment claim cross-check (enrollment_claim.check.mjs). Reads one JSON request
// on standard input, {artifact, measured}: a setup artifact that the check issued and the runtime
// values to pin; prepares the pending lifecycle record from it as the enrollment does (the device
// owner approves, the runtime is the given one) and writes {record} or {error} ("domain#code").
//
// The keychain and the enclave live in the application-support directory of the environment the
// check gives.
#include <iostream>
#include <iterator>
#include <string>

#include "actuator/custody/pending_lifecycle_preparation.hpp"
#include "actuator/custody/setup_artifact.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "platform/local_auth/scripted_authenticator.hpp"

namespace {

using corvane::Json;

Json unwrapDescription() {
    corvane::Bytes publicKey = corvane::crypto::mlKem768GenerateKeyPair().publicKey;
    std::string fingerprint = corvane::sha256Hex(publicKey);
    return Json{{"authorized", true},
                {"public_key", corvane::standardBase64Encode(publicKey)},
                {"key_algorithm", corvane::corvaneRequesterUnwrapRecipientAlgorithm},
                {"key_id", fingerprint.substr(0, 16)},
                {"key_fingerprint", fingerprint},
                {"key_version", 1}};
}

}  // namespace

int main() {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    Json request = Json::parse(input);
    corvane::local_auth::ScopedScriptedDeviceOwner owner;
    owner->push(corvane::local_auth::ScriptedOwnerAnswer::approve);
    const Json& given = request["measured"];
    corvane::RequesterMeasuredRuntime measured;
    measured.runtimeDigest = given["runtime_digest"].get<std::string>();
    measured.runtimeManifestSHA256 = given["runtime_manifest_sha256"].get<std::string>();
    measured.releaseSequence = given["release_sequence"].get<std::int64_t>();
    measured.receiptBase64 = given["receipt_base64"].get<std::string>();
    measured.receiptCarrierSHA256 = given["receipt_carrier_sha256"].get<std::string>();
    measured.receiptCarrierCdhash = given["receipt_carrier_cdhash"].get<std::string>();
    measured.receiptResourceSHA256 = given["receipt_resource_sha256"].get<std::string>();
    corvane::RequesterPendingSetupSources sources{
        [](const std::string& artifact, const corvane::process::ProcessPin& client) {
            return corvane::verifyThisMachineSetupArtifact(artifact, client);
        },
        [measured] { return measured; }};
    Json answer;
    try {
        answer["record"] = corvane::preparePendingRequesterLifecycle(request["artifact"].get<std::string>(), {.pid = 1},
                                                                     unwrapDescription(), sources);
    } catch (const corvane::CorvaneError& error) {
        answer["error"] = error.domain() + "#" + std::to_string(error.code());
    }
    std::cout << corvane::canonicalJSONText(answer) << "\n";
    return 0;
}
