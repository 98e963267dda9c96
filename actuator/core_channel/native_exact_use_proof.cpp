/*
 * Signs the proof that ties one delivery job to its secret packages, its destination and the
 * earlier request proof, and returns the payload with that proof and the open requests attached.
 * helperAuthorizedExactUsePayload collects the uses for the delivery action, digests each package
 * through nativeExactPackageUse and calls signedNativeExactUseProof. That function checks the
 * request proof against the current lifecycle, profile store and helper session, and against the
 * pending grant in the process ledger, before it signs. Open requests come last because they carry
 * the finished proof and its digest. Checks that fail here throw the generic lifecycle error.
 */
#include "actuator/core_channel/native_exact_use_proof.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/core_channel/machine_identity_signature.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/exact_use/exact_use_proof_verification.hpp"
#include "actuator/exact_use/execution_destination.hpp"
#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/payload_matching.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/runtime/extension_admission.hpp"
#include "platform/clock/clock.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

namespace {

inline constexpr std::string_view kCurrentPasswordBinding = "current_password";

void requireProof(bool holds) {
    if (!holds) throw requesterLifecycleAuthenticationError();
}

// The digest is over canonical JSON, so it matches only a digest taken the same way; a value that
// cannot be made canonical throws out of here.
std::string hashOf(const Json& value) { return sha256Hex(canonicalJSONData(value)); }

// The member as it stands, JSON null when absent.
Json memberOrJSONNull(const Json& object, std::string_view key) { return memberOrNull(object, key); }

// The member as it stands; a missing one refuses.
Json requiredMember(const Json& object, std::string_view key) {
    requireProof(object.is_object() && object.contains(key));
    return object[std::string(key)];
}

// Decides whether a browser payload has a package use: only login and change_password do, and the
// package is then read from the payload itself.
bool needsCurrentPassword(const Json& payload) {
    std::string action = textField(payload, "browser_action");
    return action == "login" || action == "change_password";
}

// The pending grant the ledger keeps for the request proof: what names it, and when it lapses.
ExactUseGrantReference pendingGrant(const Json& request, const std::string& requestHash,
                                   std::int64_t pendingExpires) {
    return ExactUseGrantReference{requestHash,
                                  textField(request, "request_nonce"),
                                  textField(request, "helper_session_epoch"),
                                  intField(request, "profile_store_generation").value_or(0),
                                  textField(request, "profile_store_sha256"),
                                  pendingExpires};
}

// What the proof is made from, settled before it is signed.
struct ProofInputs {
    // This and the next member refer to the caller's payload and its request proof, so the payload
    // must outlive the struct and stay unchanged while it is in use.
    const Json& payload;
    const Json& request;
    std::string requestHash;
    std::string keyFingerprint;
    // Stays an empty object when the payload has no destination object, and is digested as such.
    Json destinationContext;
    std::int64_t pendingExpires = 0;
    std::int64_t now = 0;
    // The earliest of three limits, so the signed proof outlasts neither the payload nor the
    // pending grant.
    std::int64_t expires = 0;
};

// The request proof is this machine's, for the current profile store and helper session, and the
// payload is for the actor and destination it names, still live.
void requireRequestMatches(const ProofInputs& inputs, const Json& lifecycle,
                           const RequesterLifecycleAuthorityBinding& authority,
                           const std::string& jobID) {
    const Json& payload = inputs.payload;
    const Json& request = inputs.request;
    // The digest is recomputed from the request proof the payload carries, so a payload that names
    // another one refuses.
    requireProof(textField(payload, "native_machine_request_proof_sha256") == inputs.requestHash);
    requireProof(textField(request, "seeded_machine_id") == textField(lifecycle, "seeded_machine_id"));
    requireProof(textField(request, "machine_key_fingerprint") == inputs.keyFingerprint);
    // intField returns an optional: a missing generation is unequal to any number, so it refuses
    // rather than passing as 0.
    requireProof(intField(request, "profile_store_generation") == authority.profileStoreGeneration);
    requireProof(textField(request, "profile_store_sha256") == authority.profileStoreSHA256);
    requireProof(textField(request, "helper_session_epoch") == requesterHelperSessionEpoch());
    requireProof(textField(payload, "local_channel_actor_profile_id") == textField(request, "requester_profile_id"));
    requireProof(textField(payload, "local_channel_actor_id") == textField(request, "requester_actor_id"));
    requireProof(textField(payload, "destination_context_hash") == hashOf(inputs.destinationContext));
    requireProof(!jobID.empty());
    requireProof(!textField(payload, "request_id").empty());
    // Strict, so a proof whose expiry equals the current time refuses. A payload without an expiry
    // was read as 0 and fails here too.
    requireProof(inputs.now < inputs.expires);
}

// The proof as signed: the package uses in binding-name order.
Json unsignedProofBody(const ProofInputs& inputs, const std::string& jobID, std::vector<Json> packageUses) {
    const Json& payload = inputs.payload;
    const Json& request = inputs.request;
    // The sort fixes the signed order of differing names whatever order the bindings came in, and
    // equal names keep theirs: B, A, B becomes A, B, B.
    std::stable_sort(packageUses.begin(), packageUses.end(), [](const Json& a, const Json& b) {
        return textField(a, "binding_name") < textField(b, "binding_name");
    });
    // requiredMember keeps each value's JSON type and refuses when it is missing, while a missing
    // requester_runtime_digest is signed as an empty string. The times and the key fingerprint
    // come from the checked inputs.
    return Json{{"type", kNativeExactUseProofType},
                {"version", 1},
                {"purpose", kExactPackageUsePurpose},
                {"seeded_machine_id", requiredMember(request, "seeded_machine_id")},
                {"machine_key_fingerprint", inputs.keyFingerprint},
                {"requester_profile_id", requiredMember(request, "requester_profile_id")},
                {"requester_actor_id", requiredMember(request, "requester_actor_id")},
                {"profile_store_generation", requiredMember(request, "profile_store_generation")},
                {"profile_store_sha256", requiredMember(request, "profile_store_sha256")},
                {"helper_session_epoch", requesterHelperSessionEpoch()},
                {"native_machine_request_proof_sha256", inputs.requestHash},
                {"request_nonce", requiredMember(request, "request_nonce")},
                {"pending_expires_at_epoch_ms", inputs.pendingExpires},
                {"job_id", jobID},
                {"request_id", requiredMember(payload, "request_id")},
                {"delivery_action", requiredMember(payload, "delivery_action")},
                {"destination_context_sha256", hashOf(inputs.destinationContext)},
                {"execution_destination_sha256", hashOf(corvaneExactUseExecutionDestination(payload))},
                {"requester_runtime_digest", payload.contains("requester_runtime_digest")
                                                 ? payload["requester_runtime_digest"]
                                                 : Json("")},
                {"package_uses", std::move(packageUses)},
                {"issued_at_epoch_ms", inputs.now},
                {"expires_at_epoch_ms", inputs.expires}};
}

}  // namespace

// Describes one package for the signed list by digests, so the proof binds the package, its aad,
// its wrapped key and its revision proof without carrying them. If one of those is not an object
// the use is refused; a missing revision payload only leaves vault_id empty.
Json nativeExactPackageUse(const Json& use, const std::string& bindingName) {
    const Json& package = memberOrNull(use, "secret_package");
    requireProof(package.is_object());
    requireProof(memberOrNull(package, "aad").is_object());
    requireProof(memberOrNull(package, "wrapped_item_key").is_object());
    requireProof(memberOrNull(use, "revision_proof").is_object());
    const Json& revisionPayload = memberOrNull(use, "revision_payload");
    return Json{{"binding_name", trimText(Json(bindingName))},
                {"vault_id", revisionPayload.is_object() ? textField(revisionPayload, "vault_id") : ""},
                {"package_sha256", hashOf(package)},
                {"package_id", textField(package, "package_id")},
                {"package_aad_sha256", hashOf(package["aad"])},
                {"item_id", textField(package, "item_id")},
                {"field_name", textField(package, "field_name")},
                {"revision_proof_sha256", hashOf(use["revision_proof"])},
                {"wrapped_item_key_sha256", hashOf(package["wrapped_item_key"])}};
}

namespace {

// The open request with the digests of its package and of the proof as the caller computed them.
Json openRequestWithDigests(const Json& use, const std::string& bindingName, const Json& proof,
                            const std::string& packageSHA256, const std::string& proofSHA256) {
    const Json& package = memberOrNull(use, "secret_package");
    requireProof(package.is_object());
    const Json& chain = memberOrNull(use, "vault_key_certificate_chain");
    // Absent optional members go out as JSON null and an absent chain as an empty array, so the
    // request has the same keys every time; a chain that is present goes through unchanged.
    return Json{{"package", package},
                {"package_sha256", packageSHA256},
                {"revision_payload", memberOrJSONNull(use, "revision_payload")},
                {"revision_proof", memberOrJSONNull(use, "revision_proof")},
                {"revision_proof_hash", memberOrJSONNull(use, "revision_proof_hash")},
                {"binding_name", bindingName},
                {"exact_use_proof", proof},
                {"exact_use_proof_sha256", proofSHA256},
                {"vault_key_certificate", memberOrJSONNull(use, "vault_key_certificate")},
                {"vault_key_certificate_chain", use.contains("vault_key_certificate_chain") ? chain : Json::array()},
                {"wrapped_vault_key", memberOrJSONNull(use, "wrapped_vault_key")}};
}

}  // namespace

// Computes both digests itself for callers that hold none; helperAuthorizedExactUsePayload passes
// its own to openRequestWithDigests to avoid hashing again.
Json nativeExactUseOpenRequest(const Json& use, const std::string& bindingName, const Json& proof) {
    const Json& package = memberOrNull(use, "secret_package");
    requireProof(package.is_object());
    return openRequestWithDigests(use, bindingName, proof, hashOf(package), hashOf(proof));
}

Json signedNativeExactUseProof(
    const Json& payload, const std::string& jobID, std::vector<Json> packageUses,
    const std::shared_ptr<const RequesterBrowserAdmissionRequirement>& browserAdmissionRequirement) {
    const Json& request = memberOrNull(payload, "native_machine_request_proof");
    requireProof(request.is_object());
    RequesterLifecycleAuthorityBinding authority;
    std::shared_ptr<const Json> lifecycle;
    // A failed read of either record is turned into the same refusal as a failed check; past this
    // block both are set.
    try {
        authority = requesterLifecycleAuthorityBinding();
        lifecycle = sharedActiveRequesterLifecycle();
    } catch (const std::exception&) {
        requireProof(false);
    }
    ProofInputs inputs{payload, request, hashOf(request), std::string(), Json::object(), 0, 0, 0};
    // A missing issue time counts as 0, and a sum beyond 64 bits refuses instead of wrapping round
    // to a wrong time.
    requireProof(!__builtin_add_overflow(intField(request, "issued_at_epoch_ms").value_or(0),
                                    setupLifecyclePendingMaxAgeMillis, &inputs.pendingExpires));
    const ExactUseGrantReference grant = pendingGrant(request, inputs.requestHash, inputs.pendingExpires);
    inputs.keyFingerprint = machineKeyFingerprint(*lifecycle);
    const Json& destinationMember = memberOrNull(payload, "destination_context");
    if (destinationMember.is_object()) inputs.destinationContext = destinationMember;
    inputs.now = currentClock().wallMilliseconds();
    std::int64_t longest = 0;
    requireProof(!__builtin_add_overflow(inputs.now, exactUseMaximumLifetimeMillis, &longest));
    // The smallest limit wins: a payload expiry of 5000, a pending expiry of 4000 and a longest
    // lifetime ending at 9000 give 4000.
    inputs.expires =
        std::min({intField(payload, "expires_at_epoch_ms").value_or(0), inputs.pendingExpires, longest});
    // Without a requirement this stays empty: the ledger check receives no binding and the body
    // gets no browser_admission member.
    std::optional<Json> admission;
    if (browserAdmissionRequirement) admission = browserAdmissionRequirement->expectedBinding();

    RequesterExactUseGrantLedger& ledger = requesterExactUseGrantLedger();
    // The admission is bound to the grant before the pending check, which is then given the
    // binding to expect. A grant the ledger does not accept stops here, before any signature is
    // made.
    if (browserAdmissionRequirement) requireProof(ledger.bindBrowserAdmission(grant, browserAdmissionRequirement));
    requireProof(ledger.verifyPending(grant, payload, admission));
    requireRequestMatches(inputs, *lifecycle, authority, jobID);

    Json body = unsignedProofBody(inputs, jobID, std::move(packageUses));
    // Added before signing so the signature covers it; machine_signature below is added afterwards
    // and is outside the signed bytes.
    if (admission) body["browser_admission"] = *admission;
    Bytes signature = requesterMachineIdentitySignature(canonicalJSONData(body));
    body["machine_signature"] = Json{{"key_algorithm", kMachineSignatureAlgorithm},
                                     {"key_fingerprint", inputs.keyFingerprint},
                                     {"signature", standardBase64Encode(signature)}};
    return body;
}

Json helperAuthorizedExactUsePayload(
    const Json& payload, const std::string& jobID,
    const std::shared_ptr<const RequesterBrowserAdmissionRequirement>& browserAdmissionRequirement) {
    requireProof(secure_enclave::platformCustodyAvailable());
    Json copy = payload;
    std::string action = textField(payload, "delivery_action");
    if (action == kBrowserDeliveryAction &&
        textField(memberOrNull(payload, "expected_context"), "driver") == kCodexInAppBrowserDriver) {
        // Resolved before signing, because signedNativeExactUseProof reads this copy and digests
        // the execution destination from it.
        copy["browser_controller_destination"] = corvaneResolvedBrowserControllerDestination(payload);
    }

    // The uses point into `payload`, which outlives them; each package's digest is taken once, for
    // its package use, and given again to its open request, as is the proof's.
    std::vector<std::pair<const Json*, std::string>> uses;
    if (action == kBrowserDeliveryAction) {
        if (needsCurrentPassword(payload)) uses.emplace_back(&payload, std::string(kCurrentPasswordBinding));
    } else if (action == kRunBundleDeliveryAction) {
        const Json& bindings = memberOrNull(payload, "env_bindings");
        // Each entry must be an object, since it is read as a use of its own. An empty array
        // passes and gives a proof with no package uses.
        requireProof(bindings.is_array() &&
                std::all_of(bindings.begin(), bindings.end(), [](const Json& entry) { return entry.is_object(); }));
        for (const Json& entry : bindings) uses.emplace_back(&entry, textField(entry, "binding_name"));
    } else {
        requireProof(false);
    }
    std::vector<Json> packageUses;
    packageUses.reserve(uses.size());
    std::vector<std::string> packageDigests;
    packageDigests.reserve(uses.size());
    // uses, packageUses and packageDigests share one index. The digests are kept apart because
    // packageUses is moved into the signing call, which also sorts it.
    for (const auto& [use, name] : uses) {
        packageUses.push_back(nativeExactPackageUse(*use, name));
        packageDigests.push_back(textField(packageUses.back(), "package_sha256"));
    }

    Json proof = signedNativeExactUseProof(copy, jobID, std::move(packageUses), browserAdmissionRequirement);
    const std::string proofSHA256 = hashOf(proof);
    copy["exact_use_proof"] = proof;
    copy["exact_use_proof_sha256"] = proofSHA256;

    if (action == kBrowserDeliveryAction) {
        // A browser delivery has at most one use, so the open request sits on the payload itself;
        // actions that need no current password get the proof alone.
        if (!uses.empty()) {
            copy["authorized_open_request"] =
                openRequestWithDigests(*uses.front().first, uses.front().second, proof, packageDigests.front(), proofSHA256);
        }
        return copy;
    }
    // The first use of each name, as a map built from the list would keep.
    std::map<std::string, std::size_t> usesByName;
    // emplace leaves an existing name alone: for names A, B, A the map holds A at 0 and B at 1, so
    // the third entry gets the open request of index 0.
    for (std::size_t index = 0; index < uses.size(); ++index) usesByName.emplace(uses[index].second, index);
    Json bindings = Json::array();
    for (Json& entry : copy["env_bindings"]) {
        std::string name = textField(entry, "binding_name");
        auto found = usesByName.find(name);
        requireProof(found != usesByName.end());
        entry["authorized_open_request"] = openRequestWithDigests(*uses[found->second].first, name, proof,
                                                                  packageDigests[found->second], proofSHA256);
        // Moving empties the entry inside the copy, which is why the whole array is put back
        // below.
        bindings.push_back(std::move(entry));
    }
    copy["env_bindings"] = std::move(bindings);
    return copy;
}

}  // namespace corvane
