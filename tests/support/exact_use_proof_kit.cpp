/*
 * Turns a delivery payload into its authorized form: it collects the packages the delivery uses,
 * binds them with the request, the destination and the kit's knobs into one proof body, signs that
 * body, and copies the proof and its hash into the payload and its open requests. authorize() runs
 * the whole path. reissued() starts from its result, edits the body, and goes through sign() and
 * withProof() again. The custody kit is held by reference and supplies the machine key and ids, so
 * it must outlive the proof kit.
 */
#include "tests/support/exact_use_proof_kit.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "actuator/exact_use/execution_destination.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"

namespace corvane::testing {

namespace {

constexpr std::int64_t kPendingLifetimeMillis = 600000;
// Shorter than the pending lifetime, so with no pendingExpiresAtEpochMs set the proof runs out
// before the grant does.
constexpr std::int64_t kProofLifetimeMillis = 120000;

std::string trimmed(const Json& value) { return trimText(value); }

// `use` is the whole payload for a browser delivery and one env_bindings entry for a bundle.
// secret_package, its aad and wrapped_item_key, and revision_proof are read without a fallback, so
// they must be present; a revision payload that is not an object gives an empty vault_id.
Json packageUse(const Json& use, const std::string& bindingName) {
    const Json& package = use["secret_package"];
    const Json& revisionPayload = use.value("revision_payload", Json());
    return Json{{"binding_name", bindingName},
                {"vault_id", revisionPayload.is_object() ? trimmed(revisionPayload.value("vault_id", Json())) : ""},
                {"package_sha256", useSHA256(package)},
                {"package_id", trimmed(package.value("package_id", Json()))},
                {"package_aad_sha256", useSHA256(package["aad"])},
                {"item_id", trimmed(package.value("item_id", Json()))},
                {"field_name", trimmed(package.value("field_name", Json()))},
                {"revision_proof_sha256", useSHA256(use["revision_proof"])},
                {"wrapped_item_key_sha256", useSHA256(package["wrapped_item_key"])}};
}

}  // namespace

// A source missing from `use` is still written, as null or, for the certificate chain, as an empty
// array, so the set of keys is the same for every package.
Json exactUseOpenRequest(const Json& use, const std::string& bindingName, const Json& proof) {
    auto source = [&](const char* key, Json absent) { return use.contains(key) ? use[key] : absent; };
    return Json{{"package", use["secret_package"]},
                {"package_sha256", useSHA256(use["secret_package"])},
                {"revision_payload", source("revision_payload", nullptr)},
                {"revision_proof", source("revision_proof", nullptr)},
                {"revision_proof_hash", source("revision_proof_hash", nullptr)},
                {"binding_name", bindingName},
                {"exact_use_proof", proof},
                {"exact_use_proof_sha256", useSHA256(proof)},
                {"vault_key_certificate", source("vault_key_certificate", nullptr)},
                {"vault_key_certificate_chain", source("vault_key_certificate_chain", Json::array())},
                {"wrapped_vault_key", source("wrapped_vault_key", nullptr)}};
}

namespace {

// Other browser actions use no stored password: their proof lists no package and their payload
// gets no open request.
bool needsCurrentPassword(const Json& payload) {
    std::string action = trimmed(payload.value("browser_action", Json()));
    return action == "login" || action == "change_password";
}

}  // namespace

// The signature cannot cover itself, so an earlier one is dropped before the bytes are made. This
// also lets an already signed body be passed in again.
Json ExactUseProofKit::sign(Json body) const {
    body.erase("machine_signature");
    Bytes signature = custody_.signAsMachine(canonicalJSONData(body));
    body["machine_signature"] = Json{{"key_algorithm", "ml_dsa_65_secure_enclave"},
                                     {"key_fingerprint", custody_.machineKeyFingerprint()},
                                     {"signature", standardBase64Encode(signature)}};
    return body;
}

Json ExactUseProofKit::withProof(Json payload, const Json& proof) {
    payload["exact_use_proof"] = proof;
    // The hash is taken over the signed proof, machine_signature included, so it changes whenever
    // the proof is signed with a different signature.
    payload["exact_use_proof_sha256"] = useSHA256(proof);
    auto install = [&](Json& request) {
        request["exact_use_proof"] = proof;
        request["exact_use_proof_sha256"] = useSHA256(proof);
    };
    // Open requests are updated only where they already exist, at the top level for a browser
    // delivery and per entry for a bundle; none is added here.
    if (payload.contains("authorized_open_request")) install(payload["authorized_open_request"]);
    if (payload.contains("env_bindings") && payload["env_bindings"].is_array()) {
        for (Json& entry : payload["env_bindings"]) {
            if (entry.contains("authorized_open_request")) install(entry["authorized_open_request"]);
        }
    }
    return payload;
}

// `edit` sees the body without its signature. The rest of the payload stays as it was, so a test
// can get a correctly signed proof that disagrees with the payload it travels in.
Json ExactUseProofKit::reissued(const Json& authorizedPayload, const std::function<void(Json&)>& edit) const {
    Json body = authorizedPayload["exact_use_proof"];
    body.erase("machine_signature");
    edit(body);
    return withProof(authorizedPayload, sign(std::move(body)));
}

Json ExactUseProofKit::authorize(const Json& payload, const std::string& jobID) const {
    Json copy = payload;
    std::string action = trimmed(payload.value("delivery_action", Json()));
    const Json& expected = payload.value("expected_context", Json());
    bool inAppBrowser = expected.is_object() && trimmed(expected.value("driver", Json())) == "codex_in_app_browser";
    if (action == "browser_secret_runner" && inAppBrowser) {
        // Must be set before the body is built, because execution_destination_sha256 is computed
        // from `copy`, not from `payload`.
        copy["browser_controller_destination"] = corvaneResolvedBrowserControllerDestination(payload);
    }

    // Each source is paired with its binding name. Any delivery that is neither a bundle nor a
    // password action leaves this empty, and the proof then carries an empty package_uses.
    std::vector<std::pair<Json, std::string>> uses;
    if (action == "browser_secret_runner" && needsCurrentPassword(payload)) uses.emplace_back(payload, "current_password");
    if (action == "run_bundle") {
        for (const Json& entry : payload["env_bindings"]) uses.emplace_back(entry, trimmed(entry["binding_name"]));
    }
    std::vector<Json> packageUses;
    for (const auto& [use, name] : uses) packageUses.push_back(packageUse(use, name));
    // Sorted by name so that the signed list does not depend on the payload's order: bindings
    // B_KEY, A_KEY are listed as A_KEY, B_KEY, while env_bindings itself keeps its order.
    std::sort(packageUses.begin(), packageUses.end(), [](const Json& a, const Json& b) {
        return a["binding_name"].get<std::string>() < b["binding_name"].get<std::string>();
    });

    // One reading of the clock serves all three times, so they stay consistent with each other.
    std::int64_t now = currentClock().wallMilliseconds();
    std::int64_t pending = pendingExpiresAtEpochMs.value_or(now + kPendingLifetimeMillis);
    // The earliest limit wins. With now 1000000, no pending knob and a payload expiry of 1050000,
    // the candidates are 1050000, 1600000 and 1120000, so the proof ends at 1050000. A payload
    // without an expiry counts as 0, which gives a proof that has already expired.
    std::int64_t expires = std::min({payload.value("expires_at_epoch_ms", std::int64_t{0}), pending, now + kProofLifetimeMillis});
    Json body{{"type", "corvane.native_exact_use_proof.v1"},
              {"version", 1},
              {"purpose", "exact_package_use"},
              {"seeded_machine_id", custody_.seededMachineID},
              {"machine_key_fingerprint", custody_.machineKeyFingerprint()},
              {"requester_profile_id", payload["local_channel_actor_profile_id"]},
              {"requester_actor_id", payload["local_channel_actor_id"]},
              {"profile_store_generation", profileStoreGeneration},
              {"profile_store_sha256", profileStoreSHA256},
              {"helper_session_epoch", helperSessionEpoch},
              {"native_machine_request_proof_sha256", nativeMachineRequestProofSHA256},
              {"request_nonce", requestNonce},
              {"pending_expires_at_epoch_ms", pending},
              {"job_id", jobID},
              {"request_id", payload["request_id"]},
              {"delivery_action", payload["delivery_action"]},
              // As the signer binds it: a context that is not an object counts as {}.
              {"destination_context_sha256",
               useSHA256(payload.contains("destination_context") && payload["destination_context"].is_object()
                             ? payload["destination_context"]
                             : Json::object())},
              {"execution_destination_sha256", useSHA256(corvaneExactUseExecutionDestination(copy))},
              {"requester_runtime_digest", payload.value("requester_runtime_digest", Json(""))},
              {"package_uses", packageUses},
              {"issued_at_epoch_ms", now},
              {"expires_at_epoch_ms", expires}};
    // Added before signing so that the machine signature covers it.
    if (browserAdmission) body["browser_admission"] = *browserAdmission;
    Json proof = sign(std::move(body));

    copy["exact_use_proof"] = proof;
    copy["exact_use_proof_sha256"] = useSHA256(proof);
    if (action == "browser_secret_runner" && !uses.empty()) {
        // A browser delivery has at most one use, the current password. Its source was copied from
        // the payload before the proof was added.
        copy["authorized_open_request"] = exactUseOpenRequest(uses.front().first, uses.front().second, proof);
    }
    if (action == "run_bundle") {
        std::map<std::string, Json> byName;
        // Entries are matched by trimmed name, the same form used when `uses` was filled from the
        // same list, so the lookup below finds each one. For a repeated name, emplace keeps the
        // first entry.
        for (const auto& [use, name] : uses) byName.emplace(name, use);
        for (Json& entry : copy["env_bindings"]) {
            std::string name = trimmed(entry["binding_name"]);
            entry["authorized_open_request"] = exactUseOpenRequest(byName.at(name), name, proof);
        }
    }
    return copy;
}

Json browserAdmissionBinding(std::int64_t browserPID, std::int64_t browserStartEpochNanoseconds,
                             const Json& artifactScope) {
    Json binding{{"type", "corvane.browser_extension_admission.v1"},
                 {"version", 1},
                 {"browser_pid", browserPID},
                 {"browser_start_epoch_nanoseconds", browserStartEpochNanoseconds},
                 {"artifact_scope", artifactScope}};
    // The digest covers the five fields above and not itself, so recomputing it means leaving
    // admission_digest out.
    binding["admission_digest"] = useSHA256(binding);
    return binding;
}

}  // namespace corvane::testing
