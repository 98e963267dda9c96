/*
 * Decides whether the machine identity key may sign a given text, by tying that text to the core
 * request it belongs to, to this machine's stored metadata and to the clock. Both validators check
 * the shape of the request and the route first, then load the metadata, then compare identities,
 * times and the text's hash. The session validator rebuilds the expected text from its parts and
 * demands equality. The enrollment validator parses the received text and compares its fields. The
 * shape checks must stay ahead of the member reads that rely on them.
 */
#include "actuator/core_channel/signing_request_validators.hpp"

#include <optional>
#include <string_view>

#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/core_channel/millisecond_difference.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"

namespace corvane {

namespace {

constexpr std::string_view kValidatedSessionExchangePath = "/v1/machine-seed/session-exchange";
// The text the machine key signs to open a session; the core builds the same text to verify it.
constexpr std::string_view kMachineSessionMessagePrefix = "brindell_worker_session:";

// Upper limit for the refresh request's keys: extra ones are refused, while the values needed
// later are checked one by one.
const std::set<std::string> kSessionRefreshRequestKeys{
    "version", "operation", "client_profile_id", "local_channel_actor_id", "core_request", "core_request_sha256",
    "machine_session_refresh", "message", "message_sha256"};
const std::set<std::string> kSessionRefreshContextKeys{"version", "machine_seed_id", "challenge_id",
                                                       "challenge_nonce", "challenge_created_at_epoch_ms",
                                                       "challenge_expires_at_epoch_ms"};
const std::set<std::string> kValidatedCoreRequestKeys{"method", "path", "params", "json_body"};
const std::set<std::string> kSessionExchangeBodyKeys{"machine_seed_id", "challenge_id"};
// Unlike the refresh keys, this set must match exactly, so a missing key is refused as well as an
// extra one.
const std::set<std::string> kEnrollmentSignRequestKeys{
    "version", "operation", "client_profile_id", "core_request", "core_request_sha256", "core_request_canonical",
    "message", "message_sha256"};

Json accepted(const std::string& message) { return Json{{"authorized", true}, {"message", message}}; }
Json refused(std::string_view error) { return Json{{"authorized", false}, {"error", error}}; }

template <std::size_t N>
std::set<std::string> keySet(const std::array<std::string_view, N>& keys) {
    return std::set<std::string>(keys.begin(), keys.end());
}

// Refuses missing keys as well as extra ones, which is what lets callers read members with at()
// afterwards.
bool hasExactlyKeys(const Json& object, const std::set<std::string>& keys) {
    return object.is_object() && keysOf(object) == keys;
}

// A value of another type, such as 1 or "true", matches neither expectation.
bool isTrue(const Json& value, bool expected) { return value.is_boolean() && value.get<bool>() == expected; }

// Methods are ASCII words: only ASCII letters are upper-cased, so no other script's case mapping
// can turn a different text into "POST".
std::string asciiUppercased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Wall time, because it is compared with epoch milliseconds carried in the requests.
std::int64_t validatorNowMillis() { return currentClock().wallMilliseconds(); }

// Machine "m1", challenge "c1" and nonce "n1" give "brindell_worker_session:m1:c1:n1". A change to
// the order or the separators would break verification at the core.
std::string sessionMessage(const std::string& machineId, const std::string& challengeId, const std::string& nonce) {
    return std::string(kMachineSessionMessagePrefix) + machineId + ":" + challengeId + ":" + nonce;
}

}  // namespace

std::vector<std::string> unexpectedFieldNames(const Json& object, const std::set<std::string>& allowedKeys) {
    std::vector<std::string> unexpected;
    for (const std::string& key : keysOf(object)) {
        if (!allowedKeys.contains(key)) unexpected.push_back(key);
    }
    return unexpected;
}

bool hasCallerSuppliedSelectorValue(const Json* value) {
    if (value == nullptr || value->is_null()) return false;
    if (value->is_string()) return !trimText(value).empty();
    if (value->is_object()) return !value->empty();
    return true;
}

Json validateMachineSessionRefreshRequest(const Json& request, const Json& coreRequest, const std::string& configPath) {
    if (!unexpectedFieldNames(request, kSessionRefreshRequestKeys).empty()) {
        return refused("machine session refresh request contained unsupported fields");
    }
    // The session belongs to the machine as a whole, so the key may be present but must not name
    // an actor.
    if (!textField(request, "local_channel_actor_id").empty()) {
        return refused("machine session refresh must not include a local channel actor");
    }
    const Json& context = memberOrNull(request, "machine_session_refresh");
    if (!context.is_object()) return refused("machine session refresh context is required");
    if (!hasExactlyKeys(context, kSessionRefreshContextKeys)) return refused("machine session refresh context was malformed");
    if (intField(context, "version") != 1) return refused("machine session refresh context version is unsupported");
    if (!hasExactlyKeys(coreRequest, kValidatedCoreRequestKeys)) return refused("machine session refresh core request was malformed");
    if (asciiUppercased(textField(coreRequest, "method")) != "POST") return refused("machine session refresh requires POST");
    if (textField(coreRequest, "path") != kValidatedSessionExchangePath) return refused("machine session refresh path is not allowed");
    // Both at() reads rely on the exact key check of the core request above.
    const Json& params = coreRequest.at("params");
    if (!params.is_object() || !params.empty()) return refused("machine session refresh query parameters are not allowed");
    const Json& body = coreRequest.at("json_body");
    if (!body.is_object()) return refused("machine session refresh body is required");
    if (!hasExactlyKeys(body, kSessionExchangeBodyKeys)) return refused("machine session refresh body contained unsupported fields");

    std::optional<Json> metadata = loadMachineMetadata(configPath);
    // Without metadata the id stays empty and is refused here, so the comparisons below never
    // match an empty id against another empty one.
    const std::string machineId = metadata ? textField(*metadata, "seeded_machine_id") : "";
    if (machineId.empty()) return refused("configured machine seed id is missing");
    const std::string contextMachineId = textField(context, "machine_seed_id");
    // Three places must name the same machine: the stored metadata, the challenge context and the
    // body sent to the core. Otherwise the signature could be made for one machine and submitted
    // for another.
    if (contextMachineId.empty() || contextMachineId != machineId || textField(body, "machine_seed_id") != machineId) {
        return refused("machine session refresh machine id did not match this requester");
    }
    const std::string challengeId = textField(context, "challenge_id");
    // The context supplies the id for the signed text and the body carries it to the core, so the
    // two must agree.
    if (challengeId.empty() || textField(body, "challenge_id") != challengeId) {
        return refused("machine session refresh challenge id did not match");
    }
    const std::string nonce = textField(context, "challenge_nonce");
    if (nonce.empty()) return refused("machine session refresh nonce is required");
    std::optional<std::int64_t> created = intField(context, "challenge_created_at_epoch_ms");
    std::optional<std::int64_t> expires = intField(context, "challenge_expires_at_epoch_ms");
    if (!created || !expires) return refused("machine session refresh timestamps were malformed");
    const std::int64_t now = validatorNowMillis();
    std::optional<std::int64_t> ahead = millisecondDifference(*created, now);
    std::optional<std::int64_t> lifetime = millisecondDifference(*expires, *created);
    // The creation time may lie ahead of the clock only by the allowed skew, and the expiry is
    // exclusive: a challenge expiring at 5000 is still usable at 4999 but not at 5000. Limiting
    // the lifetime also limits the age, since the present lies before the expiry. A difference
    // that yields no value is refused, not treated as zero.
    if (!ahead || *ahead > boundaryOperationMaxClockSkewMillis || now >= *expires || *expires < *created || !lifetime ||
        *lifetime > workerSessionChallengeMaxAgeMillis) {
        return refused("machine session refresh context has expired");
    }
    const std::string message = sessionMessage(machineId, challengeId, nonce);
    // The text is rebuilt from values already checked, so the caller has no influence on it beyond
    // those values.
    if (textField(request, "message") != message) {
        return refused("machine session refresh message did not match the canonical challenge");
    }
    if (textField(request, "message_sha256") != sha256Hex(std::string_view(message))) {
        return refused("machine session refresh message binding did not match");
    }
    return accepted(message);
}

// Here the text to sign is a JSON registration with its own nonce and issue time, which cannot be
// derived again locally. It is therefore parsed and compared field by field, and the received text
// itself is returned.
Json validateMachineEnrollmentSignRequest(const Json& request, const Json& coreRequest, const std::string& configPath) {
    if (!hasExactlyKeys(request, kEnrollmentSignRequestKeys)) return refused("machine enrollment signing request was malformed");
    const std::string profileId = textField(request, "client_profile_id");
    if (profileId.empty()) return refused("machine enrollment signing requires a requester profile");
    if (!hasExactlyKeys(coreRequest, kValidatedCoreRequestKeys)) return refused("machine enrollment core request was malformed");
    const Json& params = coreRequest.at("params");
    const Json& body = coreRequest.at("json_body");
    if (asciiUppercased(textField(coreRequest, "method")) != "POST" ||
        textField(coreRequest, "path") != kRequesterAppConnectPath || !params.is_object() || !params.empty() ||
        !body.is_object()) {
        return refused("machine enrollment route is not allowed");
    }
    // The key check must come first in this condition, because the two at() reads depend on it.
    // The flags have to be real booleans: enrollment requested, and not a mere refresh of display
    // metadata.
    if (!hasExactlyKeys(body, keySet(kRequesterConnectBodyKeys)) || textField(body, "client_profile_id") != profileId ||
        !isTrue(body.at("request_enrollment"), true) || !isTrue(body.at("display_metadata_refresh_only"), false)) {
        return refused("machine enrollment payload is not allowed");
    }
    std::optional<Json> metadata = loadMachineMetadata(configPath);
    const std::string machineId = metadata ? textField(*metadata, "seeded_machine_id") : "";
    const std::string keyFingerprint = metadata ? textField(*metadata, "key_fingerprint") : "";
    // Both values are required before the comparison, so an empty stored value can never match an
    // empty one in the proof.
    if (machineId.empty() || keyFingerprint.empty()) return refused("configured seeded machine identity is missing");

    const std::string message = textField(request, "message");
    std::optional<Json> registration = readJSON(message);
    if (!registration || !registration->is_object()) return refused("machine enrollment proof message was malformed");
    // The exact key set keeps unchecked extras out of the signed text. Machine id and key
    // fingerprint are held against the stored metadata and the profile against the request; the
    // nonce has nothing to be compared with and only has to be there.
    bool matches = hasExactlyKeys(*registration, keySet(kLocalChannelRegistrationKeys)) &&
                   textField(*registration, "type") == kLocalChannelRegistrationType &&
                   intField(*registration, "version") == 1 &&
                   textField(*registration, "seeded_machine_id") == machineId &&
                   textField(*registration, "machine_key_fingerprint") == keyFingerprint &&
                   textField(*registration, "local_channel_actor_profile_id") == profileId &&
                   !textField(*registration, "nonce").empty();
    // The local metadata read here is not consulted for these five, so the signed text is held to
    // what the body tells the core. One differing field is enough to refuse.
    for (std::string_view key : {"requested_display_name", "requested_app_identifier", "requested_platform",
                                 "requested_executable_path", "requested_code_signing_identity"}) {
        matches = matches && textField(*registration, key) == textField(body, key);
    }
    if (!matches) return refused("machine enrollment proof did not match the exact request");
    std::optional<std::int64_t> issued = intField(*registration, "issued_at_epoch_ms");
    if (!issued) return refused("machine enrollment proof timestamp was malformed");
    const std::int64_t now = validatorNowMillis();
    std::optional<std::int64_t> ahead = millisecondDifference(*issued, now);
    std::optional<std::int64_t> age = millisecondDifference(now, *issued);
    // The proof carries no expiry, so its age is limited directly, and an age equal to the limit
    // is already too old. An issue time slightly ahead of the clock gives a negative age, which
    // passes within the allowed skew.
    if (!ahead || *ahead > boundaryOperationMaxClockSkewMillis || !age || *age >= workerSessionChallengeMaxAgeMillis) {
        return refused("machine enrollment proof has expired");
    }
    // Hashes the message exactly as received, not a re-serialised form, so the hash covers the
    // same text that is returned for signing.
    if (textField(request, "message_sha256") != sha256Hex(std::string_view(message))) {
        return refused("machine enrollment message binding did not match");
    }
    return accepted(message);
}

}  // namespace corvane
