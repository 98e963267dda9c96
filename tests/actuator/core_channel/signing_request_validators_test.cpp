/*
 * Tests the two validators that decide whether a machine session refresh or a machine enrollment
 * request may be signed, plus two small helpers they sit beside. The fixture builds a request that
 * passes, as Parts, against a pinned clock and config files in a temporary directory. Tests then
 * edit single fields and compare the reply, flattened to one string by outcome(), with the
 * expected message. Two table tests fix the order of the checks, two edge tests fix the limits and
 * tolerated spellings, and the last test feeds in a connect body built by the actuator's own code.
 */
#include <gtest/gtest.h>

#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/core_channel/signing_request_validators.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/profile_authorization_kit.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// Milliseconds since the epoch. The manual clock takes nanoseconds, so the constructor multiplies
// by 1'000'000; 1.9e18 still fits in a signed 64-bit integer, whose limit is about 9.2e18.
constexpr std::int64_t kNow = 1'900'000'000'000;

// Turns a hex digest into the same digest in capitals, to show that the hash text is compared with
// case. The cast to unsigned char is needed because std::toupper is undefined for negative values.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(UnexpectedFieldNames, ListsTheKeysOutsideTheAllowedSetInOrder) {
    // Given as b, a, c and returned as a, b: the order is that of the sorted keys, not of
    // insertion.
    EXPECT_EQ(unexpectedFieldNames(Json{{"b", 1}, {"a", 2}, {"c", 3}}, {"c"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(unexpectedFieldNames(Json{{"c", 3}}, {"c", "d"}), std::vector<std::string>{});
    // A value that is not an object has no keys and gives an empty list, so an empty list alone
    // does not prove that the value is an object.
    EXPECT_EQ(unexpectedFieldNames(Json::array({"a"}), {}), std::vector<std::string>{});
}

TEST(HasCallerSuppliedSelectorValue, OnlyNothingAtAllCountsAsNotSupplied) {
    EXPECT_FALSE(hasCallerSuppliedSelectorValue(nullptr));
    for (const Json& value : {Json(nullptr), Json(""), Json("  "), Json::object()}) {
        EXPECT_FALSE(hasCallerSuppliedSelectorValue(&value)) << value.dump();
    }
    // An object with a key counts even if its value is empty, and so do 0, false and an empty
    // array. Among containers only the empty object is treated as nothing.
    for (const Json& value : {Json("x"), Json{{"k", ""}}, Json(0), Json(false), Json::array()}) {
        EXPECT_TRUE(hasCallerSuppliedSelectorValue(&value)) << value.dump();
    }
}

// A request is built from these parts, so that a test can break one check at a time.
struct Parts {
    Json request;
    // Passed to the validators as its own argument. An enrollment request also embeds a copy of
    // it, with a hash and a canonical text; editing this member leaves those as they were built.
    Json coreRequest;
    std::string configPath;
};

// Both builders return input that passes unchanged, so a test that edits one field knows what
// caused the refusal. The machine id and the fingerprint appear in the config file as well as in
// the requests, and have to be kept the same in both.
class SigningRequests : public ::testing::Test {
protected:
    // The body runs after all members are initialized, so it may use fingerprint_ although that is
    // declared last.
    SigningRequests() {
        clock_->setWallNanoseconds(kNow * 1'000'000);
        testing::writeTextFile(config_, Json{{"seeded_machine_id", "seeded-machine-1"}, {"key_fingerprint", fingerprint_}}.dump());
        // Enough for a session refresh, which needs only the machine id, but not for an
        // enrollment, which also needs the key fingerprint.
        testing::writeTextFile(configWithoutKey_, Json{{"seeded_machine_id", "seeded-machine-1"}}.dump());
    }

    // The prefix, machine id, challenge id and nonce joined by colons. The last three must equal
    // the context fields in sessionRefresh(), from which the validator's canonical challenge has
    // to match.
    static std::string sessionMessage() { return "brindell_worker_session:seeded-machine-1:challenge-1:nonce-1"; }

    Parts sessionRefresh() const {
        // The challenge was created 1 second ago and expires in 60, a span of 61'000 ms, well
        // inside the 120'000 ms that SessionRefreshEdges finds to be the limit. The machine id and
        // challenge id occur in both the context and the body and must agree.
        return Parts{
            Json{{"version", 1},
                 {"operation", "machine_session_refresh"},
                 {"machine_session_refresh",
                  {{"version", 1},
                   {"machine_seed_id", "seeded-machine-1"},
                   {"challenge_id", "challenge-1"},
                   {"challenge_nonce", "nonce-1"},
                   {"challenge_created_at_epoch_ms", kNow - 1000},
                   {"challenge_expires_at_epoch_ms", kNow + 60'000}}},
                 {"message", sessionMessage()},
                 {"message_sha256", sha256Hex(std::string_view(sessionMessage()))}},
            Json{{"method", "POST"},
                 {"path", "/v1/machine-seed/session-exchange"},
                 {"params", Json::object()},
                 {"json_body", {{"machine_seed_id", "seeded-machine-1"}, {"challenge_id", "challenge-1"}}}},
            config_};
    }

    static Json registration() {
        // The fingerprint equals fingerprint_ and the profile id equals the default of
        // enrollmentSign(), so the proof matches the config and the request unless a test changes
        // it.
        return Json{{"type", "corvane.local_channel_registration.v1"},
                    {"version", 1},
                    {"seeded_machine_id", "seeded-machine-1"},
                    {"machine_key_fingerprint", std::string(64, 'f')},
                    {"local_channel_actor_profile_id", "profile-1"},
                    {"requested_display_name", "Agent"},
                    {"requested_app_identifier", "app.example.agent"},
                    {"requested_platform", "macos"},
                    {"requested_executable_path", "/opt/agent/agent"},
                    {"requested_code_signing_identity", "app.example.agent"},
                    {"issued_at_epoch_ms", kNow - 1000},
                    {"nonce", std::string(32, '0')}};
    }

    // An enrollment-sign request for the registration, its message the registration's JSON text.
    Parts enrollmentSign(const Json& signedPart, const std::string& profileId = "profile-1") const {
        Json body{{"client_profile_id", profileId}, {"requested_note", nullptr}, {"requested_profile", nullptr},
                  {"requested_tags", Json::array()}, {"requested_metadata", Json::object()},
                  {"client_public_key", "key"}, {"key_algorithm", "ml_dsa_65_secure_enclave"}, {"key_id", "0123456789abcdef"},
                  {"request_enrollment", true}, {"display_metadata_refresh_only", false}};
        // Copied from the signed part so that body and proof agree on these fields. A test that
        // wants them to differ has to edit one side after this call.
        for (const char* key : {"requested_display_name", "requested_app_identifier", "requested_platform",
                                "requested_executable_path", "requested_code_signing_identity"}) {
            body[key] = signedPart.at(key);
        }
        // The same text serves as the message and as input to its hash, so both stay in step even
        // when a test passes in a changed registration.
        const std::string message = canonicalJSONText(signedPart);
        Json coreRequest{{"method", "POST"}, {"path", "/v1/machine-seed/requester-apps/connect"}, {"params", Json::object()},
                         {"json_body", body}};
        return Parts{Json{{"version", 1},
                          {"operation", "machine_enrollment_sign"},
                          {"client_profile_id", profileId},
                          {"core_request", coreRequest},
                          {"core_request_sha256", sha256Hex(canonicalJSONData(coreRequest))},
                          {"core_request_canonical", canonicalJSONText(coreRequest)},
                          {"message", message},
                          {"message_sha256", sha256Hex(std::string_view(message))}},
                     coreRequest, config_};
    }

    static std::string outcome(const Json& reply) {
        // A reply has exactly two keys, whether it accepts or refuses. An extra or missing key
        // shows up as a failed comparison instead of going unnoticed.
        if (reply.size() != 2) return "malformed reply";
        // A missing "authorized" counts as a refusal, and the prefix keeps an accepted message
        // from being mistaken for an error text.
        if (reply.value("authorized", false)) return "accepted: " + reply.value("message", "");
        return reply.value("error", "malformed reply");
    }
    static std::string session(const Parts& parts) {
        return outcome(validateMachineSessionRefreshRequest(parts.request, parts.coreRequest, parts.configPath));
    }
    static std::string enrollment(const Parts& parts) {
        return outcome(validateMachineEnrollmentSignRequest(parts.request, parts.coreRequest, parts.configPath));
    }

    testing::InstalledManualClock clock_;
    // Must be declared before the paths below, whose initializers call it.
    testing::TemporaryDirectory directory_;
    std::string config_ = directory_.file("requester-actuator.json");
    std::string configWithoutKey_ = directory_.file("without-key.json");
    std::string fingerprint_ = std::string(64, 'f');
};

// One way to spoil valid parts, with the message expected when no earlier check is broken.
struct Break {
    const char* message;
    std::function<void(Parts&)> apply;
};

// Breaks are applied from the last check to the first, one more each time: every message shows
// up once, and each time the earliest broken check is the one reported.
TEST_F(SigningRequests, SessionRefreshMessagesComeInCheckOrder) {
    // Listed in the order in which the validator checks; a new check belongs at its place in that
    // order. The reverse walk also keeps the edits possible: fields inside the context and the
    // body are changed before a later step replaces the whole object with a string, which could no
    // longer be indexed by key.
    const std::vector<Break> breaks{
        {"machine session refresh request contained unsupported fields", [](Parts& p) { p.request["extra"] = 1; }},
        {"machine session refresh must not include a local channel actor", [](Parts& p) { p.request["local_channel_actor_id"] = "actor-1"; }},
        {"machine session refresh context is required", [](Parts& p) { p.request["machine_session_refresh"] = "context"; }},
        {"machine session refresh context was malformed", [](Parts& p) { p.request["machine_session_refresh"]["extra"] = 1; }},
        {"machine session refresh context version is unsupported", [](Parts& p) { p.request["machine_session_refresh"]["version"] = 2; }},
        {"machine session refresh core request was malformed", [](Parts& p) { p.coreRequest["headers"] = Json::object(); }},
        {"machine session refresh requires POST", [](Parts& p) { p.coreRequest["method"] = "GET"; }},
        {"machine session refresh path is not allowed", [](Parts& p) { p.coreRequest["path"] = "/v1/machine-seed/session-exchange/"; }},
        {"machine session refresh query parameters are not allowed", [](Parts& p) { p.coreRequest["params"] = {{"a", "b"}}; }},
        {"machine session refresh body is required", [](Parts& p) { p.coreRequest["json_body"] = "body"; }},
        {"machine session refresh body contained unsupported fields", [](Parts& p) { p.coreRequest["json_body"]["nonce"] = "n"; }},
        {"configured machine seed id is missing", [&](Parts& p) { p.configPath = directory_.file("missing.json"); }},
        {"machine session refresh machine id did not match this requester",
         [](Parts& p) { p.request["machine_session_refresh"]["machine_seed_id"] = "seeded-machine-2"; }},
        {"machine session refresh challenge id did not match", [](Parts& p) { p.coreRequest["json_body"]["challenge_id"] = "challenge-2"; }},
        {"machine session refresh nonce is required", [](Parts& p) { p.request["machine_session_refresh"]["challenge_nonce"] = " "; }},
        {"machine session refresh timestamps were malformed",
         [](Parts& p) { p.request["machine_session_refresh"]["challenge_created_at_epoch_ms"] = "1"; }},
        {"machine session refresh context has expired",
         [](Parts& p) { p.request["machine_session_refresh"]["challenge_expires_at_epoch_ms"] = kNow; }},
        {"machine session refresh message did not match the canonical challenge",
         [](Parts& p) { p.request["message"] = "brindell_worker_session:seeded-machine-1:challenge-1:other"; }},
        {"machine session refresh message binding did not match",
         [](Parts& p) { p.request["message_sha256"] = upper(p.request["message_sha256"].get<std::string>()); }},
    };
    Parts parts = sessionRefresh();
    // The unedited request has to pass first, or the messages below would prove nothing about the
    // edits.
    EXPECT_EQ(session(parts), "accepted: " + sessionMessage());
    for (auto it = breaks.rbegin(); it != breaks.rend(); ++it) {
        // The edits pile up in the same parts. The first round only puts the hash in capitals and
        // gets the binding message; the second also changes the message text, and now the
        // canonical challenge message wins although the hash is still wrong.
        it->apply(parts);
        EXPECT_EQ(session(parts), it->message);
    }
}

TEST_F(SigningRequests, SessionRefreshEdges) {
    const std::string accepted = "accepted: " + sessionMessage();
    // Starts from fresh parts on each call, so unlike in the table test the edits do not add up.
    auto with = [&](const std::function<void(Parts&)>& edit) {
        Parts parts = sessionRefresh();
        edit(parts);
        return session(parts);
    };
    auto window = [&](std::int64_t created, std::int64_t expires) {
        return with([&](Parts& p) {
            p.request["machine_session_refresh"]["challenge_created_at_epoch_ms"] = created;
            p.request["machine_session_refresh"]["challenge_expires_at_epoch_ms"] = expires;
        });
    };
    const std::string expired = "machine session refresh context has expired";
    // The span from creation to expiry may be exactly 120'000 ms; one more is refused, even though
    // the expiry itself is still ahead.
    EXPECT_EQ(window(kNow - 1000, kNow - 1000 + 120'000), accepted);
    EXPECT_EQ(window(kNow - 1000, kNow - 1000 + 120'001), expired);
    // A creation time up to 5000 ms in the future is tolerated, the limit included.
    EXPECT_EQ(window(kNow + 5000, kNow + 6000), accepted);
    EXPECT_EQ(window(kNow + 5001, kNow + 6000), expired);
    // An expiry equal to the current time has already passed.
    EXPECT_EQ(window(kNow - 1000, kNow), expired);
    // Both times lie ahead and the creation is within the 5000 ms tolerance, so only their order,
    // a span of -1000 ms, can cause the refusal.
    EXPECT_EQ(window(kNow + 4000, kNow + 3000), expired);
    // The span from the smallest 64-bit integer to now does not fit in a signed 64-bit integer. A
    // plain subtraction would overflow, so this input must be refused without relying on its
    // result.
    EXPECT_EQ(window(std::numeric_limits<std::int64_t>::min(), kNow + 1), expired);
    // The method is trimmed and its case ignored, and on the next line a blank actor id counts as
    // absent.
    EXPECT_EQ(with([](Parts& p) { p.coreRequest["method"] = " post "; }), accepted);
    EXPECT_EQ(with([](Parts& p) { p.request["local_channel_actor_id"] = "   "; }), accepted);
    EXPECT_EQ(with([&](Parts& p) { p.configPath = configWithoutKey_; }), accepted);
    // A missing hash or message gets the mismatch message of its own check, not a separate one for
    // missing fields.
    EXPECT_EQ(with([](Parts& p) { p.request.erase("message_sha256"); }), "machine session refresh message binding did not match");
    EXPECT_EQ(with([](Parts& p) { p.request.erase("message"); }),
              "machine session refresh message did not match the canonical challenge");
    EXPECT_EQ(with([](Parts& p) { p.coreRequest.erase("params"); }), "machine session refresh core request was malformed");
    // The version must be the number 1; the string "1" is not converted.
    EXPECT_EQ(with([](Parts& p) { p.request["machine_session_refresh"]["version"] = "1"; }),
              "machine session refresh context version is unsupported");
    // The table breaks the machine id in the context; here it is the body that differs, with the
    // same message.
    EXPECT_EQ(with([](Parts& p) { p.coreRequest["json_body"]["machine_seed_id"] = "seeded-machine-2"; }),
              "machine session refresh machine id did not match this requester");
}

TEST_F(SigningRequests, EnrollmentSignMessagesComeInCheckOrder) {
    // Again in check order and applied from the end. The edits to the message each start from a
    // fresh registration, so they replace one another, while the hash broken in the first round
    // stays broken throughout.
    const std::vector<Break> breaks{
        {"machine enrollment signing request was malformed", [](Parts& p) { p.request.erase("core_request_canonical"); }},
        {"machine enrollment signing requires a requester profile", [](Parts& p) { p.request["client_profile_id"] = " "; }},
        {"machine enrollment core request was malformed", [](Parts& p) { p.coreRequest.erase("params"); }},
        {"machine enrollment route is not allowed", [](Parts& p) { p.coreRequest["path"] = "/v1/machine-seed/requester-apps/connect/"; }},
        {"machine enrollment payload is not allowed", [](Parts& p) { p.coreRequest["json_body"]["request_enrollment"] = "true"; }},
        {"configured seeded machine identity is missing", [&](Parts& p) { p.configPath = configWithoutKey_; }},
        {"machine enrollment proof message was malformed", [](Parts& p) { p.request["message"] = "[1]"; }},
        {"machine enrollment proof did not match the exact request",
         [](Parts& p) {
             // The proof now says "Other" while the body still says "Agent". The hash is left
             // stale on purpose: the binding is checked last, so the mismatch is reported first.
             Json changed = registration();
             changed["requested_display_name"] = "Other";
             p.request["message"] = canonicalJSONText(changed);
         }},
        {"machine enrollment proof timestamp was malformed",
         [](Parts& p) {
             Json changed = registration();
             // The right digits, but as a string.
             changed["issued_at_epoch_ms"] = "1900000000000";
             p.request["message"] = canonicalJSONText(changed);
         }},
        {"machine enrollment proof has expired",
         [](Parts& p) {
             Json changed = registration();
             // Exactly 120'000 ms old, the youngest age that is refused.
             changed["issued_at_epoch_ms"] = kNow - 120'000;
             p.request["message"] = canonicalJSONText(changed);
         }},
        {"machine enrollment message binding did not match",
         [](Parts& p) { p.request["message_sha256"] = upper(p.request["message_sha256"].get<std::string>()); }},
    };
    Parts parts = enrollmentSign(registration());
    EXPECT_EQ(enrollment(parts), "accepted: " + canonicalJSONText(registration()));
    for (auto it = breaks.rbegin(); it != breaks.rend(); ++it) {
        it->apply(parts);
        EXPECT_EQ(enrollment(parts), it->message);
    }
}

TEST_F(SigningRequests, EnrollmentSignEdges) {
    // Rebuilds the whole request around the changed time, hash included, so that only the age of
    // the proof can decide.
    auto issuedAt = [&](std::int64_t issued) {
        Json changed = registration();
        changed["issued_at_epoch_ms"] = issued;
        const Parts parts = enrollmentSign(changed);
        return enrollment(parts).starts_with("accepted");
    };
    // The age limit is exclusive: 119'999 ms passes and 120'000 does not, unlike the session span,
    // which may reach 120'000. The tolerance for a time ahead is the same 5000 ms, included.
    EXPECT_FALSE(issuedAt(kNow - 120'000));
    EXPECT_TRUE(issuedAt(kNow - 119'999));
    EXPECT_TRUE(issuedAt(kNow + 5000));
    EXPECT_FALSE(issuedAt(kNow + 5001));

    auto with = [&](const std::function<void(Parts&)>& edit) {
        Parts parts = enrollmentSign(registration());
        edit(parts);
        return enrollment(parts);
    };
    const std::string notAllowed = "machine enrollment payload is not allowed";
    const std::string mismatch = "machine enrollment proof did not match the exact request";
    EXPECT_EQ(with([](Parts& p) { p.coreRequest["json_body"]["display_metadata_refresh_only"] = true; }), notAllowed);
    // The profile id in the body must equal the one in the request. Changing either side, here or
    // in the last of these checks, is reported as a payload error, before the proof is compared.
    EXPECT_EQ(with([](Parts& p) { p.coreRequest["json_body"]["client_profile_id"] = "profile-2"; }), notAllowed);
    EXPECT_EQ(with([](Parts& p) { p.coreRequest["json_body"]["extra"] = 1; }), notAllowed);
    // An accepted reply goes on with the whole message, so only the nine characters of "accepted:"
    // are compared.
    EXPECT_EQ(with([](Parts& p) { p.coreRequest["method"] = "post"; }).substr(0, 9), "accepted:");
    // Parameters that are present but not empty count as a route error, whereas leaving out
    // "params" altogether, as in the table, makes the core request malformed.
    EXPECT_EQ(with([](Parts& p) { p.coreRequest["params"] = {{"a", 1}}; }), "machine enrollment route is not allowed");
    // The reverse of the table's case: here the body is changed and the proof stays as it was.
    EXPECT_EQ(with([](Parts& p) { p.coreRequest["json_body"]["requested_platform"] = "linux"; }), mismatch);
    EXPECT_EQ(with([](Parts& p) { p.request["client_profile_id"] = "profile-2"; }), notAllowed);

    // White space around the JSON text: accepted, and the hash is of the trimmed text.
    const std::string message = canonicalJSONText(registration());
    EXPECT_EQ(with([&](Parts& p) {
                  p.request["message"] = "\n " + message + " \n";
                  p.request["message_sha256"] = sha256Hex(std::string_view(message));
              }),
              "accepted: " + message);
    // These fields have no requested_ counterpart in the body. They are held against the
    // configured key and machine id, the request's profile id and the fixed type, and a difference
    // in any of them gives the same mismatch message.
    for (const char* key : {"machine_key_fingerprint", "seeded_machine_id", "local_channel_actor_profile_id", "type"}) {
        EXPECT_EQ(with([&](Parts& p) {
                      Json changed = registration();
                      changed[key] = "other";
                      p.request["message"] = canonicalJSONText(changed);
                  }),
                  mismatch)
            << key;
    }
}

// Guards against the builder and the validator drifting apart: a field added to the connect body
// but unknown to the validator would fail here, which the hand-written body above cannot show.
TEST_F(SigningRequests, TheActuatorsOwnConnectBodyPasses) {
    testing::TemporaryHome home;
    testing::ProfileAuthorizationKit kit;
    const Json lifecycle = kit.storeActiveRecord();
    const Json connect = requesterProfileEnrollmentBody(
        Json{{"client_profile_id", "profile-1"}, {"payload", {{"requested_display_name", "Agent"}}}},
        requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC), lifecycle);
    // The proof inside the metadata carries its signature. With the two signature fields removed,
    // what remains is the registration whose canonical text is the message.
    Json signedPart = connect["requested_metadata"]["local_channel_registration_proof"];
    signedPart.erase("signature");
    signedPart.erase("signature_algorithm");
    // Replaces the fixture's config with the identity from the kit's record, since the proof is
    // compared with the configured machine id and fingerprint.
    testing::writeTextFile(config_, Json{{"seeded_machine_id", lifecycle["seeded_machine_id"]},
                                         {"key_fingerprint", machineKeyFingerprint(lifecycle)}}.dump());
    Parts parts = enrollmentSign(signedPart);
    // The helper supplies the surrounding request; its simplified body is then exchanged for the
    // one the actuator built.
    parts.coreRequest["json_body"] = connect;
    EXPECT_EQ(enrollment(parts), "accepted: " + canonicalJSONText(signedPart));
}

}  // namespace
}  // namespace corvane
