// The writeback body built from a worker's sealed package, the job's payload and the browser
// context, on an enrolled machine of the test kit. The input is [package patch, payload patch,
// context]: the patches (JSON merge patches) change the target's own good package and payload,
// so that the checks after the certificate see the fuzzer's values. The first byte's low bit signs
// the patched plan's certificate again with the vault's signer key.
//
// Properties: a refusal is the writeback refusal ("CorvaneBrowserActuator" 45), or the certificate
// check's (the lifecycle authentication error, or the platform's for a signature that is no DER
// signature), nothing else; a body is built only when the
// plain rules hold (an object plan, a field name, an item, a revision above 0 that the package
// names as the very integer, an operation of "create" or "update"); and a built body reads back
// as what went in: the package under the trimmed field name, the context and the revision as
// given, and a revision proof that the exact-use engine's revision reader accepts for that package,
// over the revision the body describes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "actuator/browser_channel/browser_actuator_error.hpp"
#include "actuator/browser_channel/writeback_body.hpp"
#include "actuator/exact_use/package_verification.hpp"
#include "actuator/exact_use/revision_format.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "fuzz/delivery_job_model.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/corvane_error.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/vault_key_certificate_kit.hpp"
#include "tests/support/writeback_kit.hpp"

using namespace corvane;

namespace {

// An enrolled machine whose record names the kit's vault and signer, and a package and payload
// that build a body as they stand.
struct Enrolled {
    testing::InstalledManualClock clock;
    testing::VaultKeyCertificateKit kit;
    Json record = testing::storeActiveRecord(kit.recordSignerFields());
    Json package = testing::sampleWritebackPackage(kit);
    Json payload = testing::sampleWritebackPayload(kit);
};

// Whether the plain rules of a writeback hold; a body built when one fails is a finding.
bool plainRulesHold(const Json& package, const Json& payload) {
    namespace model = fuzzing::model;
    if (!payload.is_object() || !payload.contains("writeback_plan")) return false;
    const Json& plan = payload["writeback_plan"];
    if (!plan.is_object() || !plan.contains("vault_key_certificate") || !plan["vault_key_certificate"].is_object()) {
        return false;
    }
    const std::string operation = model::text(plan, "operation");
    const std::optional<std::int64_t> packageRevision = model::strictInteger(package, "item_revision");
    return !model::text(payload, "field_name").empty() && !model::text(plan, "item_id").empty() &&
           (operation == "create" || operation == "update") && packageRevision && *packageRevision > 0 &&
           model::text(package, "item_id") == model::text(plan, "item_id") &&
           model::text(package, "field_name") == model::text(payload, "field_name");
}

// The writeback's refusal, the certificate check's (the lifecycle authentication error), or the
// platform's error for a certificate signature that is base64 but no DER signature, which the
// certificate check passes on as it is.
bool allowedRefusal(const CorvaneError& error) {
    return isBrowserActuatorError(error, CorvaneBrowserActuatorError::writebackBodyRefused) ||
           error.is(requesterLifecycleAuthenticationError().domain(), requesterLifecycleAuthenticationError().code()) ||
           error.is(crypto::kCryptoErrorDomain, static_cast<std::int64_t>(crypto::CryptoErrorCode::malformedSignature));
}

// The revision the body describes, as the core stores it: the body's members, the proof's writer,
// time and nonce, and the package's vault and epoch.
Json describedRevision(const Json& body, const Json& package) {
    const Json& proof = body["revision_proof"];
    ProtectedItemRevision revision;
    revision.vaultID = trimText(package["vault_id"]);
    revision.vaultKeyEpoch = integerField(package["wrapped_item_key"], "vault_key_epoch").value_or(0);
    revision.itemID = body["item_id"].get<std::string>();
    revision.operation = textField(proof, "operation");
    revision.revision = integerField(body, "item_revision").value_or(0);
    revision.previousRevisionProofHash = body["previous_revision_proof_hash"];
    revision.kind = body["kind"];
    revision.title = body["title"];
    revision.safeMetadata = body["safe_metadata"];
    revision.fieldName = body["field_name"].get<std::string>();
    revision.packageReference = revisionPackageReference(package, revision.vaultKeyEpoch);
    revision.trustSource = textField(proof, "trust_source");
    revision.writer = ProtectedItemRevisionWriter{textField(proof, "writer_kind"), textField(proof, "writer_id"),
                                                  textField(proof, "writer_key_id"),
                                                  textField(proof, "writer_key_fingerprint"),
                                                  textField(proof, "writer_key_algorithm")};
    revision.issuedAtEpochMilliseconds = integerField(proof, "issued_at_epoch_ms").value_or(0);
    revision.nonce = textField(proof, "nonce");
    revision.sourceID = textField(proof, "source_id");
    return revisionPayload(revision);
}

void checkBuiltBody(const Json& body, const Json& package, const Json& payload, const Json& context,
                    const Json& record) {
    const std::string fieldName = fuzzing::model::text(payload, "field_name");
    if (body["field_name"] != fieldName || body["protected_packages"] != Json{{fieldName, package}}) {
        fuzzing::finding("the body does not carry the package under the field name");
    }
    if (body["browser_context"] != context || body["request_id"] != memberOrNull(payload, "request_id") ||
        body["item_revision"] != package["item_revision"]) {
        fuzzing::finding("the body does not carry what it was given");
    }
    const Json& proof = body["revision_proof"];
    const Json revision = describedRevision(body, package);
    const Json request{{"revision_payload", revision}, {"revision_proof", proof},
                       {"revision_proof_hash", useSHA256(proof)}};
    const Json approved{{"field_name", fieldName}, {"item_id", body["item_id"]},
                        {"vault_id", trimText(package["vault_id"])}, {"revision_proof_sha256", useSHA256(proof)}};
    const Bytes machineKey = standardBase64Decode(trimText(record["machine_identity_public_key"])).value();
    const Json state{{"seeded_machine_id", record["seeded_machine_id"]},
                     {"machine_identity_public_key", record["machine_identity_public_key"]},
                     {"machine_identity_key_fingerprint", sha256Hex(machineKey)}};
    try {
        useVerifyRevisionBinding(request, approved, package, state);
    } catch (const CorvaneError&) {
        fuzzing::finding("the revision reader refuses the revision the body describes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::usePrivateHome();
    initializeRequesterProcessConstants();
    fuzzing::madeOnce<Enrolled>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool signAgain = (data[0] & 1) != 0;
    std::optional<Json> input = readJSON(fuzzing::textOf(data + 1, size - 1));
    if (!input || !input->is_array() || input->size() != 3) return 0;
    Enrolled& enrolled = fuzzing::madeOnce<Enrolled>();
    Json package = enrolled.package;
    package.merge_patch((*input)[0]);
    Json payload = enrolled.payload;
    payload.merge_patch((*input)[1]);
    const Json& context = (*input)[2];
    if (signAgain && payload.is_object() && payload.contains("writeback_plan") && payload["writeback_plan"].is_object() &&
        payload["writeback_plan"].contains("vault_key_certificate") &&
        payload["writeback_plan"]["vault_key_certificate"].is_object()) {
        Json& certificate = payload["writeback_plan"]["vault_key_certificate"];
        certificate = enrolled.kit.sign(certificate);
    }
    // A certificate signed again may advance the record's vault pin, and an advanced pin stays:
    // such an input starts from the record made at the start.
    if (signAgain) storeRequesterLifecycleRecordAtomically(enrolled.record);
    Json body;
    try {
        body = browserActuatorFinalizeWritebackBody(package, payload, context);
    } catch (const CorvaneError& error) {
        if (!allowedRefusal(error)) {
            std::fprintf(stderr, "refused with %s#%lld: %s\n", error.domain().c_str(), static_cast<long long>(error.code()),
                         error.what());
            fuzzing::finding("a refusal of another domain escaped");
        }
        return 0;
    } catch (const std::exception&) {
        fuzzing::finding("something other than a refusal escaped");
    }
    if (!plainRulesHold(package, payload)) fuzzing::finding("a body was built for a writeback the rules refuse");
    checkBuiltBody(body, package, payload, context, enrolled.record);
    return 0;
}
