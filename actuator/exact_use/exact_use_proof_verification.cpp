/*
 * Decides whether a delivery payload may be acted on, by working out digests, package uses and
 * destinations from the payload and the local state and comparing them with what the proof claims.
 * useVerifyExactUseProof drives the work: it checks shape and decodes first, derives the expected
 * values once, then hands them to the helpers for identity, package uses, time window, signature
 * and browser evidence. The helpers share no state; a check passes by returning normally and fails
 * by throwing. The order matters, since later steps read members and optionals that earlier steps
 * have shown to be there.
 */
#include "actuator/exact_use/exact_use_proof_verification.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/exact_use/execution_destination.hpp"
#include "actuator/exact_use/open_requests.hpp"
#include "actuator/exact_use/payload_matching.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/ml_dsa.hpp"

namespace corvane {

namespace {

inline constexpr std::string_view kBrowserAdmissionBindingType = "corvane.browser_extension_admission.v1";

// The proof's keys are compared with this set for equality, so an extra key is refused just like a
// missing one. The optional browser_admission is not listed because it is taken out before the
// comparison. A new proof field has to be added here, or each proof that carries it is refused.
const std::set<std::string> kProofKeys{
    "type", "version", "purpose", "seeded_machine_id", "machine_key_fingerprint", "requester_profile_id",
    "requester_actor_id", "profile_store_generation", "profile_store_sha256", "helper_session_epoch",
    "native_machine_request_proof_sha256", "request_nonce", "pending_expires_at_epoch_ms", "job_id", "request_id",
    "delivery_action", "destination_context_sha256", "execution_destination_sha256", "requester_runtime_digest",
    "package_uses", "issued_at_epoch_ms", "expires_at_epoch_ms", "machine_signature"};
const std::set<std::string> kMachineSignatureKeys{"key_algorithm", "key_fingerprint", "signature"};
// The admission_digest is not listed because it is removed first: the digest covers the remaining
// members and cannot cover itself.
const std::set<std::string> kAdmissionBindingKeys{"type", "version", "browser_pid", "browser_start_epoch_nanoseconds",
                                                  "artifact_scope"};

// Gives failed checks one common error, so the caller cannot tell from the exception which of them
// refused.
void require(bool holds) {
    if (!holds) throw exactUseError(CorvaneExactUseError::exactUseProofRefused);
}

std::string text(const Json& object, std::string_view key) { return useText(memberOrNull(object, key)); }

// Works on its own copy, so the caller's record keeps the removed member and can still be hashed
// or returned whole.
Json withoutKey(Json object, std::string_view key) {
    object.erase(std::string(key));
    return object;
}

// Package-use records in binding-name order (code-point order of the trimmed names).
std::vector<Json> sortedByBindingName(std::vector<Json> uses) {
    // Expected and listed uses both pass through here, so a proof listing B, A matches requests
    // for A, B. The sort is stable: records sharing a binding name keep their given order, and
    // have to agree in that order too.
    std::stable_sort(uses.begin(), uses.end(), [](const Json& a, const Json& b) {
        return text(a, "binding_name") < text(b, "binding_name");
    });
    return uses;
}

// Whether `a` is written canonically as `canonical`; a value the writer cannot take is unequal to
// everything.
bool canonicallyEquals(const Json& a, const Bytes& canonical) {
    try {
        return useCanonical(a) == canonical;
    } catch (const CorvaneError&) {
        // A copy of the proof that cannot be written thus ends in the ordinary refusal instead of
        // passing the writer's error on.
        return false;
    }
}

void requireAdmissionBinding(const Json& admission) {
    Json unsignedBinding = withoutKey(admission, "admission_digest");
    // This must come before the lookup of artifact_scope below, which is made on a const object
    // and needs the key to exist.
    require(keysOf(unsignedBinding) == kAdmissionBindingKeys);
    require(text(admission, "type") == kBrowserAdmissionBindingType);
    require(useInt(admission, "version") == 1);
    // A value that useInt cannot give becomes 0 and fails the lower bound. Process 1 is refused as
    // well, being the system's first process and not a browser.
    require(useInt(admission, "browser_pid").value_or(0) > 1);
    require(useInt(admission, "browser_start_epoch_nanoseconds").value_or(0) > 0);
    require(admission["artifact_scope"].is_object());
    require(text(admission, "admission_digest") == useSHA256(unsignedBinding));
}

// The time window, every sum and difference checked: an overflow refuses.
void requireTimeWindow(std::int64_t issued, std::int64_t expires, std::int64_t pending, std::int64_t now) {
    // The issue time may lie ahead of this clock by up to exactUseClockSkew, but the expiry gets
    // no such allowance: with expires at 1000, a now of 999 passes and a now of 1000 is refused.
    std::int64_t latestIssue = 0;
    require(!__builtin_add_overflow(now, exactUseClockSkew, &latestIssue) && issued <= latestIssue);
    require(now < expires);
    // The proof may end together with the pending request but must not outlast it.
    require(expires <= pending);
    std::int64_t lifetime = 0;
    require(!__builtin_sub_overflow(expires, issued, &lifetime) && lifetime <= exactUseMaximumLifetime);
}

// The machine signature block: the algorithm and key of this machine. Gives the decoded signature.
Bytes proofSignature(const Json& proof, const Json& state) {
    // The caller has already matched the proof's key set, so this const lookup finds its member.
    const Json& signatureBlock = proof["machine_signature"];
    require(signatureBlock.is_object() && keysOf(signatureBlock) == kMachineSignatureKeys);
    require(text(signatureBlock, "key_algorithm") == kMachineSignatureAlgorithm);
    require(text(signatureBlock, "key_fingerprint") == text(state, "machine_identity_key_fingerprint"));
    // This only decodes. Whether the bytes sign this proof is settled later by mlDsa65Verify.
    std::optional<Bytes> signature = standardBase64Decode(text(signatureBlock, "signature"));
    require(signature.has_value());
    return std::move(*signature);
}

// The package uses the job's open requests call for, in the order the proof lists them.
std::vector<Json> expectedPackageUses(const std::vector<std::reference_wrapper<const Json>>& openRequests) {
    std::vector<Json> expectedUses;
    for (const Json& request : openRequests) expectedUses.push_back(useExactPackageUse(request));
    return sortedByBindingName(std::move(expectedUses));
}

// The package uses the proof lists; none when the list is not a list of records.
std::vector<Json> listedPackageUses(const Json& proof) {
    // A malformed list is not refused here. One element that is not an object empties the whole
    // result, and the comparison with the uses of the open requests then decides.
    const Json& listedUses = proof["package_uses"];
    auto isObject = [](const Json& value) { return value.is_object(); };
    if (listedUses.is_array() && std::all_of(listedUses.begin(), listedUses.end(), isObject)) {
        return sortedByBindingName(listedUses.get<std::vector<Json>>());
    }
    return {};
}

// The proof names this machine, this actor, this job and request, this destination and runtime.
void requireProofNamesJob(const Json& proof, const Json& payload, const Json& state, const std::string& jobID,
                          const std::string& destinationHash) {
    require(text(proof, "type") == kNativeExactUseProofType);
    require(useInt(proof, "version") == 1);
    require(text(proof, "purpose") == kExactPackageUsePurpose);
    // The machine's side of the comparison comes from the local state, the requester's side from
    // the payload.
    require(text(proof, "seeded_machine_id") == text(state, "seeded_machine_id"));
    require(text(proof, "machine_key_fingerprint") == text(state, "machine_identity_key_fingerprint"));
    require(text(proof, "requester_profile_id") == text(payload, "local_channel_actor_profile_id"));
    require(text(proof, "requester_actor_id") == text(payload, "local_channel_actor_id"));
    // Without the test for emptiness, an empty job id could match a proof whose job_id is empty as
    // well.
    require(!jobID.empty() && text(proof, "job_id") == jobID);
    require(text(proof, "request_id") == text(payload, "request_id"));
    require(text(proof, "delivery_action") == text(payload, "delivery_action"));
    // Three values have to agree: the hash computed from the context itself, the one in the proof
    // and the one the payload states.
    require(text(proof, "destination_context_sha256") == destinationHash);
    require(text(proof, "destination_context_sha256") == text(payload, "destination_context_hash"));
    // Only the destination keys are hashed, so other payload members can differ without touching
    // this check.
    require(text(proof, "execution_destination_sha256") == useSHA256(corvaneExactUseExecutionDestination(payload)));
    require(text(proof, "requester_runtime_digest") == text(payload, "requester_runtime_digest"));
}

// Only a browser delivery carries browser evidence: an admitted extension's observed context must
// match the destination; a controller browser's destination must be the one resolved here.
void requireBrowserEvidenceFits(const Json& proof, const Json& payload, const std::optional<Json>& observedBrowserContext,
                                bool admissionPresent, const Json& destinationContext) {
    bool observed = observedBrowserContext.has_value();
    if (text(proof, "delivery_action") != kBrowserDeliveryAction) {
        require(!observed && !admissionPresent);
    } else if (text(memberOrNull(payload, "expected_context"), "driver") != kCodexInAppBrowserDriver) {
        // A payload that names no driver lands here too, and so needs both the admission and the
        // observed context.
        require(admissionPresent && observed);
        require(useBrowserDestinationBindingEqual(*observedBrowserContext, destinationContext));
    } else {
        require(!admissionPresent && !observed);
        const Json& controllerDestination = memberOrNull(payload, "browser_controller_destination");
        require(controllerDestination.is_object());
        // Resolving reads the browser's port file again. If the payload says port 9222 and the
        // browser has since restarted on 9333, the records differ and the job is refused.
        Json resolved = corvaneResolvedBrowserControllerDestination(payload);
        require(useCanonical(controllerDestination) == useCanonical(resolved));
    }
}

}  // namespace

bool useBrowserDestinationBindingEqual(const Json& observed, const Json& destination) {
    // Something that is not an object has none of the fields.
    if (!observed.is_object() || !destination.is_object()) return false;
    for (std::string_view fieldView : useBrowserDestinationBindingFields) {
        std::string field(fieldView);
        auto seen = observed.find(field);
        auto wanted = destination.find(field);
        // A field missing from both contexts makes them unequal, whereas two explicit nulls count
        // as present and are compared. Fields outside the list have no influence.
        if (seen == observed.end() || wanted == destination.end()) return false;
        if (useCanonical(Json{{field, *seen}}) != useCanonical(Json{{field, *wanted}})) return false;
    }
    return true;
}

Json useVerifyExactUseProof(const Json& payload, const std::string& jobID,
                            const std::optional<Json>& observedBrowserContext) {
    // Read afresh at every verification, so that a custody reset stops verification at once.
    const std::optional<Json> state = loadUseState();
    require(state.has_value() && text(*state, "state") == "active");

    const Json& proof = memberOrNull(payload, "exact_use_proof");
    require(proof.is_object());
    // This hash covers the whole proof, signature and admission included, unlike the signed bytes,
    // which leave the signature out.
    const std::string proofHash = useSHA256(proof);
    require(text(payload, "exact_use_proof_sha256") == proofHash);
    require(keysOf(withoutKey(proof, "browser_admission")) == kProofKeys);

    const Bytes signature = proofSignature(proof, *state);
    std::optional<Bytes> publicKey = standardBase64Decode(text(*state, "machine_identity_public_key"));
    require(publicKey.has_value());

    std::optional<std::int64_t> issued = useInt(proof, "issued_at_epoch_ms");
    std::optional<std::int64_t> expires = useInt(proof, "expires_at_epoch_ms");
    std::optional<std::int64_t> pending = useInt(proof, "pending_expires_at_epoch_ms");
    // The three values are dereferenced further down, which is only allowed once all of them are
    // known to be present.
    require(issued && expires && pending);
    // One reading of the clock serves every time check, so all bounds are judged at the same
    // instant.
    std::int64_t now = currentClock().wallMilliseconds();

    const Json& destinationMember = memberOrNull(payload, "destination_context");
    // A context that is not an object is treated as an empty one, and the proof must then name the
    // hash of that empty object.
    Json destinationContext = destinationMember.is_object() ? destinationMember : Json::object();
    // These are references, not copies, so the records they point to must stay in place until the
    // loop below is done.
    std::vector<std::reference_wrapper<const Json>> openRequests = useExactOpenRequests(payload);
    std::vector<Json> expectedUses = expectedPackageUses(openRequests);
    std::vector<Json> actualUses = listedPackageUses(proof);
    // Only the signature block is removed. A browser_admission stays in, so the machine's
    // signature covers it too.
    Json unsignedProof = withoutKey(proof, "machine_signature");
    std::string destinationHash = useSHA256(destinationContext);
    // The key is made here, before any later check decides: the platform reports a malformed key on
    // its first use, and a use with an empty signature costs nothing.
    crypto::mlDsa65Verify(*publicKey, {}, {});

    const Json& admissionMember = memberOrNull(proof, "browser_admission");
    bool admissionPresent = admissionMember.is_object();
    if (admissionPresent) requireAdmissionBinding(admissionMember);

    requireProofNamesJob(proof, payload, *state, jobID, destinationHash);
    require(useCanonical(Json(actualUses)) == useCanonical(Json(expectedUses)));
    const Bytes proofCanonical = useCanonical(proof);
    // Each open request carries its own copy of the proof and its hash. Both must match the
    // payload's, so a request bound to another proof cannot be opened under this one.
    for (const Json& request : openRequests) {
        require(canonicallyEquals(memberOrNull(request, "exact_use_proof"), proofCanonical));
        require(text(request, "exact_use_proof_sha256") == proofHash);
    }
    requireTimeWindow(*issued, *expires, *pending, now);
    // The comparisons above show only that the proof's statements fit the job; this ties those
    // statements to the machine's key.
    require(crypto::mlDsa65Verify(*publicKey, useCanonical(unsignedProof), signature));
    // Running last, this reads the controller browser's port file only for a proof whose signature
    // held.
    requireBrowserEvidenceFits(proof, payload, observedBrowserContext, admissionPresent, destinationContext);
    return proof;
}

}  // namespace corvane
