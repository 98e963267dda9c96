/*
 * Turns a signed enrollment authorization into an approved profile record and places that record
 * in a copy of the lifecycle record. Verification runs from the exact key set through machine,
 * time window, operation and caller guard to the signature, and the profile is built after all of
 * these have passed. The optional browser binding is checked last and refuses the whole
 * authorization if it breaks a rule. Installation then compares the new profile with the listed
 * ones for replay and actor conflicts. The functions change neither of the records they are given;
 * the result is returned as new values.
 */
#include "actuator/core_channel/profile_authorization.hpp"

#include <set>
#include <string>

#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/core_channel/caller_guard.hpp"
#include "actuator/core_channel/millisecond_difference.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/p256.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

namespace {

// Digest texts are 64 characters; the binding's digests are checked for their length only.
constexpr std::size_t kDigestTextLength = 64;
constexpr std::string_view kExtensionOriginScheme = "chrome-extension://";

// The keys a browser runtime may carry, and the five of a native browser binding.
const std::set<std::string> kBrowserRuntimeKeys{
    "authority_kind", "browser_identifier", "browser_team_identifier", "browser_executable_realpath",
    "browser_executable_sha256", "extension_id", "extension_root", "extension_tree_sha256",
    "extension_manifest_sha256", "receipt_channel", "explicit_user_data_directory", "explicit_profile_directory"};
const std::set<std::string> kNativeBrowserBindingKeys{"extension_id", "expected_origin", "browser_runtime",
                                                      "runtime_digest", "worker_sha256"};

// Throws instead of returning a result, so later lines may rely on what earlier ones established,
// such as a key being present before at() reads it.
void requireAuthorization(bool condition) {
    if (!condition) throw requesterLifecycleAuthenticationError();
}

// "/a/b//" gives "a/b". A text made only of slashes, or an empty one, has no first position, and
// substr would throw on it without the early return.
std::string withoutSurroundingSlashes(const std::string& text) {
    std::size_t first = text.find_first_not_of('/');
    if (first == std::string::npos) return "";
    std::size_t last = text.find_last_not_of('/');
    return text.substr(first, last - first + 1);
}

// Counts graphemes, not bytes.
bool isDigestLength(const std::string& text) { return text::graphemeCount(text) == kDigestTextLength; }

void checkBrowserRuntime(const Json& runtime, const std::string& extensionId) {
    requireAuthorization(runtime.is_object());
    const std::string kind = textField(runtime, "authority_kind");
    requireAuthorization(kind == "normal_chrome" || kind == "controller");
    requireAuthorization(!textField(runtime, "browser_identifier").empty());
    requireAuthorization(!textField(runtime, "browser_team_identifier").empty());
    requireAuthorization(textField(runtime, "browser_executable_realpath").starts_with('/'));
    requireAuthorization(isDigestLength(textField(runtime, "browser_executable_sha256")));
    requireAuthorization(textField(runtime, "extension_id") == extensionId);
    requireAuthorization(textField(runtime, "extension_root").starts_with('/'));
    requireAuthorization(isDigestLength(textField(runtime, "extension_tree_sha256")));
    requireAuthorization(isDigestLength(textField(runtime, "extension_manifest_sha256")));
    const std::string channel = textField(runtime, "receipt_channel");
    requireAuthorization(channel == "development" || channel == "release");
    // The checks above demand the required keys and this loop refuses unknown ones, so what may
    // still vary is the presence of the two explicit directory keys.
    for (const std::string& key : keysOf(runtime)) requireAuthorization(kBrowserRuntimeKeys.contains(key));
    // A controller must name its user data directory and may name a profile directory. A
    // normal_chrome runtime must not contain either key, even with an empty value, because
    // presence is what is tested.
    if (kind == "controller") {
        requireAuthorization(!textField(runtime, "explicit_user_data_directory").empty());
    } else {
        requireAuthorization(!runtime.contains("explicit_user_data_directory") && !runtime.contains("explicit_profile_directory"));
    }
}

// The operation's native browser binding when it carries one as an object; none when it carries
// none (or not as an object). A binding that breaks a rule refuses the whole authorization.
std::optional<Json> checkedNativeBrowserBinding(const Json& operation, const Json& lifecycle) {
    const Json& metadata = memberOrNull(operation, "requester_metadata");
    if (!metadata.is_object()) return std::nullopt;
    const Json& binding = memberOrNull(metadata, "native_browser_binding");
    if (!binding.is_object()) return std::nullopt;
    // Exact equality of the key sets, so an extra key refuses as a missing one does, and the at()
    // call for the browser runtime below cannot miss.
    requireAuthorization(keysOf(binding) == kNativeBrowserBindingKeys);
    const std::string extensionId = textField(binding, "extension_id");
    requireAuthorization(textField(binding, "expected_origin") == std::string(kExtensionOriginScheme) + extensionId + "/");
    // An empty id would still match an origin made of the bare scheme and a slash, so it needs its
    // own refusal.
    requireAuthorization(!extensionId.empty());
    checkBrowserRuntime(binding.at("browser_runtime"), extensionId);
    // The binding holds for the runtime digest the lifecycle record carries; once that record
    // moves to another digest, the same binding is refused.
    requireAuthorization(textField(binding, "runtime_digest") == textField(lifecycle, "requester_runtime_digest"));
    requireAuthorization(isDigestLength(textField(binding, "worker_sha256")));
    return binding;
}

// The key comes from the lifecycle record, not from the authorization, so an authorization cannot
// bring the key it is verified with. The signed bytes are the canonical JSON of the authorization
// without its "signature" member.
void checkSignature(const Json& unsignedAuthorization, const std::string& signatureText, const Json& lifecycle) {
    std::optional<Bytes> publicKey = standardBase64Decode(textField(lifecycle, "signer_public_key"));
    std::optional<Bytes> signature = standardBase64Decode(signatureText);
    requireAuthorization(publicKey.has_value() && signature.has_value());
    // Malformed key or signature bytes throw the decoder's own error.
    crypto::p256CheckPublicKey(*publicKey);
    // Runs before the verification so that malformed bytes surface as the decoder's error, while a
    // well-formed signature that does not match gives the generic refusal.
    crypto::p256CheckDerSignature(*signature);
    requireAuthorization(crypto::p256VerifyDer(*publicKey, canonicalJSONData(unsignedAuthorization), *signature));
}

// An approval of a profile enrollment, once, for this machine: its tenant, vault, core, signer
// device and key.
void requireApprovalForThisMachine(const Json& a, const Json& lifecycle) {
    auto text = [&](std::string_view key) { return textField(a, key); };
    requireAuthorization(text("type") == kTrustedOperationAuthorizationType && intField(a, "version") == 1 &&
            text("capability_kind") == kRequesterProfileEnrollmentCapability &&
            text("decision") == kApproveOnceDecision);

    requireAuthorization(text("tenant_id") == textField(lifecycle, "tenant_id"));
    requireAuthorization(text("vault_id") == textField(lifecycle, "vault_id"));
    // The two addresses may differ in leading or trailing slashes; a difference elsewhere,
    // including letter case, refuses.
    requireAuthorization(withoutSurroundingSlashes(text("core_base_url")) ==
            withoutSurroundingSlashes(textField(lifecycle, "core_base_url")));
    requireAuthorization(text("seeded_machine_id") == textField(lifecycle, "seeded_machine_id"));
    requireAuthorization(text("signer_device_id") == textField(lifecycle, "signer_device_id"));
    requireAuthorization(text("signing_key_id") == textField(lifecycle, "signer_key_id"));
    requireAuthorization(text("signing_key_fingerprint") == textField(lifecycle, "signer_key_fingerprint"));
}

// Issued no further ahead than the clock skew allows, younger and living no longer than the
// longest an authorization may, not yet expired. Differences outside 64 bits refuse.
void requireLiveWindow(const Json& a, std::int64_t now) {
    std::optional<std::int64_t> issued = intField(a, "issued_at_epoch_ms");
    std::optional<std::int64_t> expires = intField(a, "expires_at_epoch_ms");
    requireAuthorization(issued && expires);
    // Ahead and age are the same distance with opposite signs. Issued at 1000 with now at 1500
    // gives ahead -500 and age 500, so the age limit matters; with now at 900 they are 100 and
    // -100, and the skew limit matters.
    std::optional<std::int64_t> ahead = millisecondDifference(*issued, now);
    std::optional<std::int64_t> age = millisecondDifference(now, *issued);
    std::optional<std::int64_t> lifetime = millisecondDifference(*expires, *issued);
    requireAuthorization(ahead && *ahead <= boundaryOperationMaxClockSkewMillis);
    requireAuthorization(age && *age < requesterProfileAuthorizationMaxAgeMillis);
    // The bounds differ at their edges: an authorization expiring exactly now is refused, as is
    // one whose age equals the maximum, while a lifetime equal to the maximum passes.
    requireAuthorization(*expires > now);
    requireAuthorization(lifetime && *lifetime <= requesterProfileAuthorizationMaxAgeMillis);
}

// The operation is the enrollment the authorization names, hashed as stated, with the same caller
// guard, and that guard admits the caller observed.
void requireOperationBound(const Json& a, const Json& observedGuard) {
    auto text = [&](std::string_view key) { return textField(a, key); };
    // Demanding text here also means that the comparisons with the operation's ids below cannot
    // succeed between two empty values.
    for (std::string_view key : {"nonce", "enrollment_id", "request_id", "approval_id", "operation_hash",
                                 "client_profile_id", "local_channel_actor_id"}) {
        requireAuthorization(!text(key).empty());
    }
    // at() relies on the exact key set having been checked first, as
    // verifiedRequesterProfileAuthorization does before calling this.
    const Json& callerGuard = a.at("caller_guard");
    const Json& operation = a.at("operation");
    requireAuthorization(callerGuard.is_object() && operation.is_object());
    // Hashing the canonical form makes the digest independent of the member order and spacing in
    // which the operation arrived.
    requireAuthorization(text("operation_hash") == sha256Hex(canonicalJSONData(operation)));
    requireAuthorization(textField(operation, "effect_type") == kLocalChannelActorEnrollmentEffect &&
            textField(operation, "enrollment_id") == text("enrollment_id") &&
            textField(operation, "client_profile_id") == text("client_profile_id") &&
            textField(operation, "local_channel_actor_id") == text("local_channel_actor_id"));
    const Json& operationGuard = memberOrNull(operation, "caller_guard");
    // The guard appears both in the authorization and inside the operation. Comparing canonical
    // digests shows that the two say the same, so the guard tested against the caller is also the
    // one covered by the operation hash.
    requireAuthorization(operationGuard.is_object() &&
            sha256Hex(canonicalJSONData(operationGuard)) == sha256Hex(canonicalJSONData(callerGuard)));
    requireAuthorization(callerGuardAdmits(callerGuard, observedGuard));
}

// The approved profile record the authorization makes.
Json approvedProfileRecord(const Json& a, const Json& authorization) {
    auto text = [&](std::string_view key) { return textField(a, key); };
    // The actor id is stored under two keys. The operation hash covers the operation alone,
    // whereas authorization_sha256 covers the complete authorization with its signature; that
    // digest and the nonce are what later installs compare to detect a replay.
    return Json{
        {"client_profile_id", text("client_profile_id")},
        {"local_channel_actor_id", text("local_channel_actor_id")},
        {"requester_app_principal_id", text("local_channel_actor_id")},
        {"status", "active"},
        {"caller_guard", a.at("caller_guard")},
        {"enrollment_id", text("enrollment_id")},
        {"request_id", text("request_id")},
        {"approval_id", text("approval_id")},
        {"operation_hash", text("operation_hash")},
        {"authorization_nonce", text("nonce")},
        {"authorization_sha256", sha256Hex(canonicalJSONData(authorization))},
    };
}

}  // namespace

Json verifiedRequesterProfileAuthorization(const Json& authorization, const Json& lifecycle, const Json& observedGuard,
                                           std::optional<std::int64_t> nowMillis) {
    requireAuthorization(authorization.is_object());
    Json unsignedAuthorization = authorization;
    // The copy without the signature is both what the key set is compared with and what the
    // signature is verified over. The untouched original is still needed for the profile's digest.
    unsignedAuthorization.erase("signature");
    const std::string signatureText = textField(authorization, "signature");

    requireAuthorization(keysOf(unsignedAuthorization) ==
            std::set<std::string>(kRequesterProfileAuthorizationKeys.begin(), kRequesterProfileAuthorizationKeys.end()));
    requireApprovalForThisMachine(unsignedAuthorization, lifecycle);
    requireLiveWindow(unsignedAuthorization, nowMillis.value_or(currentClock().wallMilliseconds()));
    requireOperationBound(unsignedAuthorization, observedGuard);
    // Up to this point the fields have only been compared. None of them goes into a profile before
    // the signature has verified.
    checkSignature(unsignedAuthorization, signatureText, lifecycle);

    Json profile = approvedProfileRecord(unsignedAuthorization, authorization);
    // An operation without a binding object yields a profile without "browser_binding"; a faulty
    // binding throws instead of being left out.
    if (std::optional<Json> binding = checkedNativeBrowserBinding(unsignedAuthorization.at("operation"), lifecycle)) {
        profile["browser_binding"] = *binding;
    }
    return profile;
}

std::pair<Json, Json> lifecycleInstallingApprovedRequesterProfile(const Json& authorization, const Json& lifecycle,
                                                                  const Json& observedGuard,
                                                                  std::optional<std::int64_t> nowMillis) {
    const Json& listed = memberOrNull(lifecycle, "approved_profiles");
    requireAuthorization(listed.is_array());
    // Every listed entry must be an object before verification begins, so one malformed entry
    // refuses the install rather than being dropped or carried along.
    for (const Json& profile : listed) requireAuthorization(profile.is_object());

    Json profile = verifiedRequesterProfileAuthorization(authorization, lifecycle, observedGuard, nowMillis);
    const std::string profileId = textField(profile, "client_profile_id");
    const std::string actor = requesterActorId(profile);
    Json profiles = Json::array();
    for (const Json& existing : listed) {
        // Either match alone refuses. The entry about to be replaced is compared too, so
        // installing the same authorization twice fails instead of replacing the profile with
        // itself.
        requireAuthorization(textField(existing, "authorization_nonce") != textField(profile, "authorization_nonce") &&
                textField(existing, "authorization_sha256") != textField(profile, "authorization_sha256"));
        // An actor belongs to one profile id. If p1 is listed with actor a, a new p2 with actor a
        // is refused, while a new p1 with actor b replaces the old p1, provided no other entry
        // holds b.
        requireAuthorization(requesterActorId(existing) != actor || textField(existing, "client_profile_id") == profileId);
        if (textField(existing, "client_profile_id") != profileId) profiles.push_back(existing);
    }
    profiles.push_back(profile);
    // A full copy, in which only the profile list is replaced; the other lifecycle fields carry
    // over unchanged.
    Json updated = lifecycle;
    updated["approved_profiles"] = std::move(profiles);
    return {std::move(updated), std::move(profile)};
}

}  // namespace corvane
