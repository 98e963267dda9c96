/*
 * Builds the signed header that accompanies one request to the core. nativeMachineProofHeaders
 * gathers the lifecycle record, the authority binding, the session epoch, the time and a nonce,
 * and hands them to unsignedNativeMachineProof, which validates the request and returns either the
 * unsigned proof or a refusal text. The proof is then signed, registered as a pending grant when
 * the request has an exact-use binding, and encoded for the header. Refusals come back as outcome
 * records in two shapes, told apart by whether the signing stage had been reached.
 */
#include "actuator/core_channel/machine_request_proof.hpp"

#include <algorithm>

#include "actuator/core_channel/canonical_query.hpp"
#include "actuator/core_channel/core_url.hpp"
#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/core_channel/machine_identity_signature.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/exact_use/payload_matching.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

Json refusedBeforeSigning(std::string_view text) { return Json{{"authorized", false}, {"error", text}}; }

// Used once the unsigned proof exists, so the failure lies in custody, signing or grant
// registration rather than in the request's own fields.
Json refusedAtSigning(std::string_view text) {
    return Json{{"authorized", false}, {"available", false},
                {"keyAlgorithm", kRequesterMachineSignatureAlgorithm}, {"error", text}};
}

std::string audienceOf(const Json& lifecycle) {
    return std::string(withoutSlashesAround(textField(lifecycle, "core_base_url")));
}

}  // namespace

std::variant<Json, std::string> unsignedNativeMachineProof(const Json& coreRequest, const std::string& profileId,
                                                           const std::string& actorId,
                                                           const NativeMachineProofSources& sources) {
    const std::string seededMachineId = textField(sources.lifecycle, "seeded_machine_id");
    const std::string audience = audienceOf(sources.lifecycle);
    std::string securityDomain = textField(sources.lifecycle, "tenant_id");
    // A record without a tenant is signed under the fixed domain "local", so the field is never
    // empty.
    if (securityDomain.empty()) securityDomain = "local";

    const std::int64_t generation = sources.authorityBinding.profileStoreGeneration;
    // Zero and negative generations count as no usable profile store. This is tested before the
    // identity fields, so it is the text returned when both fail.
    if (generation <= 0) return std::string("requester profile authority is unavailable");
    if (seededMachineId.empty() || audience.empty() || profileId.empty() || actorId.empty()) {
        return std::string("native machine proof identity is incomplete");
    }
    // The method is signed in upper case, so "post" and "POST" give the same signed value.
    const std::string method = text::uppercased(textField(coreRequest, "method"));
    const std::string path = textField(coreRequest, "path");
    if (method.empty() || path.empty()) return std::string("core request method/path is missing");

    const Json& params = memberOrNull(coreRequest, "params");
    // A value without a defined query text could not be rebuilt by the core from the URL.
    if (!canonicalQueryHasDefinedText(&params)) return std::string("core request query canonicalization failed");

    // An absent or null body is signed as the digest of no bytes; an empty object is a body and
    // gets the digest of its canonical JSON instead.
    std::string bodyDigest = sha256Hex(Bytes{});
    const Json& body = memberOrNull(coreRequest, "json_body");
    if (!body.is_null()) {
        // Only objects and arrays are accepted as bodies, so a bare string or number is refused
        // here.
        if (!body.is_object() && !body.is_array()) return std::string("core request body canonicalization failed");
        try {
            bodyDigest = sha256Hex(canonicalJSONData(body));
        } catch (const CorvaneError&) {
            return std::string("core request body canonicalization failed");
        }
    }

    // Expiry counts from the same clock reading as issue: issued at 1000000 gives an expiry of
    // 1120000.
    return Json{
        {"type", kNativeMachineRequestProofType},
        {"version", 1},
        {"purpose", kNativeMachineRequestProofPurpose},
        {"seeded_machine_id", seededMachineId},
        {"machine_key_fingerprint", machineKeyFingerprint(sources.lifecycle)},
        {"audience", audience},
        {"security_domain", securityDomain},
        {"requester_profile_id", profileId},
        {"requester_actor_id", actorId},
        {"profile_store_generation", generation},
        {"profile_store_sha256", sources.authorityBinding.profileStoreSHA256},
        {"helper_session_epoch", sources.helperSessionEpoch},
        {"method", method},
        {"path", path},
        {"query_string", canonicalQueryString(&params)},
        {"body_sha256", bodyDigest},
        {"request_nonce", sources.requestNonce},
        {"issued_at_epoch_ms", sources.nowMillis},
        {"expires_at_epoch_ms", sources.nowMillis + kNativeMachineRequestProofLifetimeMillis},
    };
}

Json nativeMachineProofHeaders(const Json& coreRequest, const std::string& profileId, const std::string& actorId,
                               const RequesterCoreChannelServices& services) {
    // The shared pointer keeps the record alive while the sources below hold a reference to it.
    std::shared_ptr<const Json> lifecycle;
    try {
        lifecycle = sharedActiveRequesterLifecycle();
    } catch (...) {
        return refusedBeforeSigning("requester lifecycle is missing");
    }
    RequesterLifecycleAuthorityBinding authorityBinding;
    try {
        authorityBinding = requesterLifecycleAuthorityBinding();
    } catch (...) {
        return refusedBeforeSigning("requester profile authority is unavailable");
    }
    std::variant<Json, std::string> built = unsignedNativeMachineProof(
        coreRequest, profileId, actorId,
        NativeMachineProofSources{*lifecycle, authorityBinding, requesterHelperSessionEpoch(),
                                  currentClock().wallMilliseconds(), randomNonceHex(16)});
    if (auto* refusal = std::get_if<std::string>(&built)) return refusedBeforeSigning(*refusal);
    Json proof = std::move(std::get<Json>(built));

    // Checked after the unsigned proof is built, so a malformed request is reported as such even
    // where custody is unavailable.
    if (!secure_enclave::platformCustodyAvailable()) return refusedAtSigning("Secure Enclave is not available");
    try {
        const Bytes unsignedBytes = canonicalJSONData(proof);
        // The key's stored representation is wiped there on every way out, a failed restore included.
        const Bytes signature = requesterMachineIdentitySignature(unsignedBytes);
        const std::string fingerprint = proof["machine_key_fingerprint"].get<std::string>();
        Json signedProof = proof;
        signedProof["machine_signature"] = Json{{"key_algorithm", kRequesterMachineSignatureAlgorithm},
                                                {"key_fingerprint", fingerprint},
                                                {"signature", standardBase64Encode(signature)}};
        // Registration comes before the header is returned, so the grant is registered by the time
        // the caller can use the proof. If it throws, the catch below returns a refusal and no
        // header.
        if (std::optional<Json> binding = exactUseRequestBinding(coreRequest)) {
            services.registerPendingGrant(signedProof, *binding);
        }
        const Bytes signedBytes = canonicalJSONData(signedProof);
        // The two digests differ: proof_sha256 covers the bytes without the signature,
        // exact_use_proof_sha256 the signed bytes that the header carries.
        return Json{{"authorized", true},
                    {"available", true},
                    {"keyAlgorithm", kRequesterMachineSignatureAlgorithm},
                    {"headers", Json{{std::string(nativeMachineProofHeader), urlsafeBase64Encode(signedBytes)}}},
                    {"proof_sha256", sha256Hex(unsignedBytes)},
                    {"exact_use_proof_sha256", sha256Hex(signedBytes)}};
    } catch (const std::exception& error) {
        // A CorvaneError's description is preferred when it has text; an empty one, or another
        // kind of exception, falls back to what().
        const auto* corvane = dynamic_cast<const CorvaneError*>(&error);
        return refusedAtSigning(corvane != nullptr && !corvane->description().empty() ? corvane->description()
                                                                                      : error.what());
    }
}

}  // namespace corvane
