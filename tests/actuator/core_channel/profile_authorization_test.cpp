/*
 * Tests how an approval signed by the signer device becomes an approved profile in the lifecycle
 * record. The kit issues a set of fields, a test edits them, and they are hashed and signed again,
 * so a refusal comes from the edit and not from a stale signature. Verification compares them with
 * the lifecycle record, the observed caller guard and the time, and gives the profile. Installing
 * takes the same inputs, adds checks for replays and actor conflicts, and returns an updated
 * record together with the profile.
 */
#include <gtest/gtest.h>

#include "actuator/core_channel/caller_chain.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/core_channel/profile_authorization.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/profile_authorization_kit.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

// Refused authorizations share this text. Only a signature or key that cannot be decoded gives a
// CorvaneCrypto code, which shows how far the check got.
constexpr const char* kAuthorizationRefused = "CorvaneRequesterLifecycle#1";
constexpr std::int64_t kHour = 3'600'000;

class ProfileAuthorization : public ::testing::Test {
protected:
    // Filled in the body, when the kit, the record and the guard it needs have been built.
    ProfileAuthorization() { fields_ = kit_.fields(lifecycle_, "profile-1", "actor-1", guard_); }

    // Reads lifecycle_ at the time of the call, so a test can change the stored record and see the
    // effect on the same authorization. Without a time the function under test picks its own.
    std::string outcome(const Json& authorization, std::optional<std::int64_t> now = std::nullopt) const {
        return testing::thrownError(
            [&] { verifiedRequesterProfileAuthorization(authorization, lifecycle_, guard_, now); });
    }
    // The fields with an edit, rehashed and signed as the core would sign them.
    Json signedWith(const std::function<void(Json&)>& edit) const {
        // Works on a copy, so an edit does not leak into the next case. The hash must be renewed
        // after the edit and before signing: otherwise a changed operation would be refused for
        // its hash and the rule meant by the case would go untested.
        Json fields = fields_;
        edit(fields);
        testing::ProfileAuthorizationKit::rehash(fields);
        return kit_.sign(fields);
    }
    // A valid controller binding. The extension id occurs three times, at the top, inside the
    // origin and in the runtime part, and all three must agree; the digests are 64 characters long
    // and the browser path is absolute. Cases break one of these rules on a copy.
    static Json controllerBinding() {
        return Json{{"extension_id", "abcdefghijklmnop"},
                    {"expected_origin", "chrome-extension://abcdefghijklmnop/"},
                    {"runtime_digest", "test-runtime-digest"},
                    {"worker_sha256", std::string(64, 'e')},
                    {"browser_runtime",
                     {{"authority_kind", "controller"},
                      {"browser_identifier", "com.google.Chrome"},
                      {"browser_team_identifier", "EQHXZ8M8AV"},
                      {"browser_executable_realpath", "/opt/google/chrome/chrome"},
                      {"browser_executable_sha256", std::string(64, '1')},
                      {"extension_id", "abcdefghijklmnop"},
                      {"extension_root", "/home/user/.local/share/Corvane/Chrome Extension/chrome-mv3"},
                      {"extension_tree_sha256", std::string(64, '2')},
                      {"extension_manifest_sha256", std::string(64, '3')},
                      {"receipt_channel", "release"},
                      {"explicit_user_data_directory", "/home/user/.local/share/Corvane/DevTools Chrome Profile"}}}};
    }
    Json withBinding(const Json& binding) const {
        // Replaces the requester metadata as a whole. The binding is part of the operation, so the
        // renewed operation hash covers it.
        return signedWith([&](Json& f) { f["operation"]["requester_metadata"] = {{"native_browser_binding", binding}}; });
    }

    // The initializers run in this order: the record comes from the kit, so the kit must stay
    // above it. The guard is what is observed of the test process itself for profile-1, which
    // makes this process the admitted caller.
    testing::TemporaryHome home_;
    testing::ProfileAuthorizationKit kit_;
    Json lifecycle_ = kit_.activeRecord();
    Json guard_ = *observedCallerGuard(requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC), "profile-1");
    Json fields_;
};

TEST_F(ProfileAuthorization, AVerifiedAuthorizationGivesTheApprovedProfile) {
    const Json authorization = kit_.sign(fields_);
    const Json profile = verifiedRequesterProfileAuthorization(authorization, lifecycle_, guard_);
    // Shows where the profile's values come from: the actor id is stored under two keys, the nonce
    // is renamed to authorization_nonce, and the last digest covers the canonical JSON of the
    // authorization with its signature. There is no browser_binding key because these fields carry
    // no binding.
    EXPECT_EQ(profile, (Json{{"client_profile_id", "profile-1"},
                             {"local_channel_actor_id", "actor-1"},
                             {"requester_app_principal_id", "actor-1"},
                             {"status", "active"},
                             {"caller_guard", guard_},
                             {"enrollment_id", fields_["enrollment_id"]},
                             {"request_id", fields_["request_id"]},
                             {"approval_id", fields_["approval_id"]},
                             {"operation_hash", fields_["operation_hash"]},
                             {"authorization_nonce", fields_["nonce"]},
                             {"authorization_sha256", sha256Hex(canonicalJSONData(authorization))}}));
}

TEST_F(ProfileAuthorization, EveryFieldIsCheckedBeforeTheSignature) {
    // Serves two cases. Put into the operation alone, it makes the two guards of the authorization
    // disagree; put into both, they agree with each other but no longer admit the observed caller.
    Json otherGuard = guard_;
    otherGuard["stable_executable_inode"] = 1;
    // The issued set has 22 keys, and one more or one less is refused. Surrounding blanks in a
    // text are ignored, so " vault-1\n" still names vault-1, but a text of blanks alone counts as
    // empty. Slashes at either end of the core URL are ignored too, while an additional path makes
    // it a different one.
    const struct {
        const char* name;
        std::function<void(Json&)> edit;
        std::string outcome;
    } cases[] = {
        {"as issued", [](Json&) {}, ""},
        {"a 23rd key", [](Json& f) { f["note"] = "x"; }, kAuthorizationRefused},
        {"21 keys", [](Json& f) { f.erase("approval_id"); }, kAuthorizationRefused},
        {"version as text", [](Json& f) { f["version"] = "1"; }, kAuthorizationRefused},
        {"version 2", [](Json& f) { f["version"] = 2; }, kAuthorizationRefused},
        {"another type", [](Json& f) { f["type"] = "corvane.trusted_operation_authorization.v2"; }, kAuthorizationRefused},
        {"another capability", [](Json& f) { f["capability_kind"] = "vault_write"; }, kAuthorizationRefused},
        {"another decision", [](Json& f) { f["decision"] = "approve_always"; }, kAuthorizationRefused},
        {"another tenant", [](Json& f) { f["tenant_id"] = "tenant-2"; }, kAuthorizationRefused},
        {"another vault", [](Json& f) { f["vault_id"] = "vault-2"; }, kAuthorizationRefused},
        {"another machine", [](Json& f) { f["seeded_machine_id"] = "seeded-machine-2"; }, kAuthorizationRefused},
        {"another signer device", [](Json& f) { f["signer_device_id"] = "signer-device-2"; }, kAuthorizationRefused},
        {"another key id", [](Json& f) { f["signing_key_id"] = "0000000000000000"; }, kAuthorizationRefused},
        {"another key fingerprint", [](Json& f) { f["signing_key_fingerprint"] = std::string(64, '0'); }, kAuthorizationRefused},
        {"core URL with slashes around it", [](Json& f) { f["core_base_url"] = "/https://core.corvane.test//"; }, ""},
        {"another core URL", [](Json& f) { f["core_base_url"] = "https://core.corvane.test/v2"; }, kAuthorizationRefused},
        {"trimmed texts", [](Json& f) { f["vault_id"] = " vault-1\n"; }, ""},
        {"empty nonce", [](Json& f) { f["nonce"] = " "; }, kAuthorizationRefused},
        {"empty request id", [](Json& f) { f["request_id"] = ""; }, kAuthorizationRefused},
        {"guard not an object", [](Json& f) { f["caller_guard"] = "guard"; }, kAuthorizationRefused},
        {"operation guard differs in a value", [&](Json& f) { f["operation"]["caller_guard"] = otherGuard; }, kAuthorizationRefused},
        {"guards that do not admit the caller",
         [&](Json& f) { f["caller_guard"] = otherGuard; f["operation"]["caller_guard"] = otherGuard; }, kAuthorizationRefused},
        {"another effect", [](Json& f) { f["operation"]["effect_type"] = "vault_read"; }, kAuthorizationRefused},
        {"operation of another enrollment", [](Json& f) { f["operation"]["enrollment_id"] = "enrollment-x"; }, kAuthorizationRefused},
        {"operation of another profile", [](Json& f) { f["operation"]["client_profile_id"] = "profile-2"; }, kAuthorizationRefused},
        {"operation of another actor", [](Json& f) { f["operation"]["local_channel_actor_id"] = "actor-2"; }, kAuthorizationRefused},
        {"operation without its guard", [](Json& f) { f["operation"].erase("caller_guard"); }, kAuthorizationRefused},
    };
    // Each case is signed again after its edit, so the signature fits the fields it comes with.
    for (const auto& item : cases) EXPECT_EQ(outcome(signedWith(item.edit)), item.outcome) << item.name;

    // A hash that does not cover the operation.
    Json unhashed = fields_;
    // Signed directly and without rehash: the signature covers the added note but operation_hash
    // does not, so the hash check has to catch it.
    unhashed["operation"]["note"] = "added after hashing";
    EXPECT_EQ(outcome(kit_.sign(unhashed)), kAuthorizationRefused);
    // The stored URL may carry the slashes instead.
    lifecycle_["core_base_url"] = "https://core.corvane.test/";
    EXPECT_EQ(outcome(kit_.sign(fields_)), "");
}

TEST_F(ProfileAuthorization, TheTimeWindowBoundaries) {
    // A fixed time is handed to the check, so the boundaries below are exact to the millisecond
    // and do not depend on the machine's clock.
    const std::int64_t now = 1'900'000'000'000;
    // Three limits are at work: issued at most 5000 ms ahead, expiry strictly after now, and a
    // lifetime of at most an hour. The age limit follows from the last two: issued at now -
    // 3599999 and expiring at now + 1 is exactly an hour and passes, while issued a full hour ago
    // and still valid is longer. In the last case expiry minus issue exceeds 64 bits; a wrapped
    // result would be negative and look like a short lifetime.
    const struct {
        const char* name;
        std::int64_t issued;
        std::int64_t expires;
        std::string outcome;
    } cases[] = {
        {"issued now", now, now + 60'000, ""},
        {"issued at the skew limit", now + 5000, now + 60'000, ""},
        {"issued past the skew limit", now + 5001, now + 60'000, kAuthorizationRefused},
        {"issued an hour ago", now - kHour, now + 60'000, kAuthorizationRefused},
        {"issued just under an hour ago", now - kHour + 1, now + 1, ""},
        {"expires now", now - 1000, now, kAuthorizationRefused},
        {"lifetime of an hour", now, now + kHour, ""},
        {"lifetime past an hour", now, now + kHour + 1, kAuthorizationRefused},
        {"lifetime beyond the 64-bit range", std::numeric_limits<std::int64_t>::min(), now + 1, kAuthorizationRefused},
    };
    for (const auto& item : cases) {
        Json authorization = signedWith([&](Json& f) {
            f["issued_at_epoch_ms"] = item.issued;
            f["expires_at_epoch_ms"] = item.expires;
        });
        EXPECT_EQ(outcome(authorization, now), item.outcome) << item.name;
    }
    // The digits spell the same time as now, so it is the type that is refused: times must be
    // numbers, not text.
    EXPECT_EQ(outcome(signedWith([](Json& f) { f["issued_at_epoch_ms"] = "1900000000000"; }), now), kAuthorizationRefused);
}

TEST_F(ProfileAuthorization, TheSignerDeviceKeySigns) {
    Json authorization = kit_.sign(fields_);
    testing::ProfileAuthorizationKit stranger;
    // Another kit signs the very same fields, which still name the expected signer device and key.
    // What gives it away is the signature, checked with the key from the lifecycle record.
    EXPECT_EQ(outcome(stranger.sign(fields_)), kAuthorizationRefused);
    Json changed = authorization;
    // Edited after signing, so the signature belongs to a different text.
    changed["request_id"] = "request-other";
    EXPECT_EQ(outcome(changed), kAuthorizationRefused);
    // Signature text that is not standard base64 is refused; base64 that is not DER, or no
    // signature at all, throws the decoder's own error.
    changed = authorization;
    changed["signature"] = "not base64!";
    EXPECT_EQ(outcome(changed), kAuthorizationRefused);
    // Valid base64, so it passes the text check and fails one step later, where the bytes are read
    // as DER.
    changed["signature"] = standardBase64Encode(bytesOf("not a DER signature"));
    EXPECT_EQ(outcome(changed), "CorvaneCrypto#2");
    changed.erase("signature");
    EXPECT_EQ(outcome(changed), "CorvaneCrypto#2");
    // The public key is taken from the stored record, so here the authorization is the good one
    // and the record is at fault. The key has the length and lead byte of an uncompressed point on
    // a 256-bit curve, and the error is a different one from that of an unreadable signature.
    lifecycle_["signer_public_key"] = standardBase64Encode(Bytes(65, 4));
    EXPECT_EQ(outcome(authorization), "CorvaneCrypto#1");
}

TEST_F(ProfileAuthorization, ANativeBrowserBindingFollowsItsRules) {
    const Json binding = controllerBinding();
    // The two authority kinds differ in the data directory: a controller must name one, normal
    // Chrome must not. An explicit profile directory is optional for the controller, and for
    // normal Chrome an empty one is refused.
    Json normalChrome = binding;
    normalChrome["browser_runtime"]["authority_kind"] = "normal_chrome";
    normalChrome["browser_runtime"].erase("explicit_user_data_directory");
    // Edits get a fresh copy of the controller binding; the normal Chrome cases overwrite that
    // copy first. For the empty extension the origin is changed along with the id, so that those
    // two still match each other.
    const struct {
        const char* name;
        std::function<void(Json&)> edit;
        bool accepted;
    } cases[] = {
        {"controller", [](Json&) {}, true},
        {"controller with a profile directory", [](Json& b) { b["browser_runtime"]["explicit_profile_directory"] = "Default"; }, true},
        {"normal Chrome", [&](Json& b) { b = normalChrome; }, true},
        {"origin without its slash", [](Json& b) { b["expected_origin"] = "chrome-extension://abcdefghijklmnop"; }, false},
        {"origin of another extension", [](Json& b) { b["expected_origin"] = "chrome-extension://other/"; }, false},
        {"empty extension", [](Json& b) { b["extension_id"] = ""; b["expected_origin"] = "chrome-extension:///"; }, false},
        {"a sixth key", [](Json& b) { b["note"] = "x"; }, false},
        {"runtime not an object", [](Json& b) { b["browser_runtime"] = "controller"; }, false},
        {"controller without its data directory", [](Json& b) { b["browser_runtime"].erase("explicit_user_data_directory"); }, false},
        {"normal Chrome with an empty profile directory",
         [&](Json& b) { b = normalChrome; b["browser_runtime"]["explicit_profile_directory"] = ""; }, false},
        {"normal Chrome with a data directory",
         [&](Json& b) { b = normalChrome; b["browser_runtime"]["explicit_user_data_directory"] = "/x"; }, false},
        {"runtime with a 13th key", [](Json& b) { b["browser_runtime"]["browser_version"] = "140"; }, false},
        {"another authority", [](Json& b) { b["browser_runtime"]["authority_kind"] = "chromium"; }, false},
        {"relative browser path", [](Json& b) { b["browser_runtime"]["browser_executable_realpath"] = "chrome"; }, false},
        {"short browser digest", [](Json& b) { b["browser_runtime"]["browser_executable_sha256"] = std::string(63, '1'); }, false},
        {"runtime of another extension", [](Json& b) { b["browser_runtime"]["extension_id"] = "other"; }, false},
        {"another receipt channel", [](Json& b) { b["browser_runtime"]["receipt_channel"] = "beta"; }, false},
        {"empty browser team", [](Json& b) { b["browser_runtime"]["browser_team_identifier"] = ""; }, false},
        {"another runtime digest", [](Json& b) { b["runtime_digest"] = "other-runtime"; }, false},
        {"short worker digest", [](Json& b) { b["worker_sha256"] = std::string(63, 'e'); }, false},
    };
    for (const auto& item : cases) {
        Json changed = binding;
        item.edit(changed);
        // Stays empty when the call throws, so the binding is compared only after a success.
        std::optional<Json> profile;
        std::string result = testing::thrownError(
            [&] { profile = verifiedRequesterProfileAuthorization(withBinding(changed), lifecycle_, guard_); });
        EXPECT_EQ(result, item.accepted ? "" : kAuthorizationRefused) << item.name;
        if (item.accepted && profile) {
            // An accepted binding reaches the profile unchanged, with its optional keys.
            EXPECT_EQ(profile->at("browser_binding"), changed) << item.name;
        }
    }
    // Metadata without a binding object leaves the profile without one.
    for (const Json& metadata : {Json{{"native_browser_binding", "binding"}}, Json{{"label", "x"}}, Json("metadata")}) {
        // Metadata of another shape is not an error: a binding given as text, metadata without
        // one, and metadata that is plain text are all accepted and ignored. The strict rules
        // above start once the binding is an object.
        Json authorization = signedWith([&](Json& f) { f["operation"]["requester_metadata"] = metadata; });
        EXPECT_FALSE(verifiedRequesterProfileAuthorization(authorization, lifecycle_, guard_).contains("browser_binding"));
    }
}

TEST_F(ProfileAuthorization, InstallingRefusesReplaysAndActorConflicts) {
    const Json first = kit_.sign(fields_);
    auto [installed, profile] = lifecycleInstallingApprovedRequesterProfile(first, lifecycle_, guard_);
    EXPECT_EQ(installed["approved_profiles"], Json::array({profile}));
    // The same authorization against the record that already holds it is a replay, although it is
    // still valid in itself. The call above used the record from before the install, so the
    // returned record must be the one passed on.
    EXPECT_EQ(testing::thrownError([&] { lifecycleInstallingApprovedRequesterProfile(first, installed, guard_); }), kAuthorizationRefused);

    // Another authorization with the nonce of the installed one is a replay too.
    Json sameNonce = fields_;
    sameNonce["request_id"] = "request-again";
    EXPECT_EQ(testing::thrownError([&] { lifecycleInstallingApprovedRequesterProfile(kit_.sign(sameNonce), installed, guard_); }),
              kAuthorizationRefused);

    // A profile of another id, then a new authorization for the first profile: it replaces the
    // first entry and comes last.
    Json otherProfile = kit_.fields(installed, "profile-2", "actor-2", guard_);
    // The fields are issued against the record from the previous step, and the result is handed to
    // the next one; the replay and conflict checks see just the profiles in the record they are
    // given.
    auto [twoProfiles, second] = lifecycleInstallingApprovedRequesterProfile(kit_.sign(otherProfile), installed, guard_);
    Json renewal = kit_.fields(twoProfiles, "profile-1", "actor-1", guard_);
    auto [renewed, third] = lifecycleInstallingApprovedRequesterProfile(kit_.sign(renewal), twoProfiles, guard_);
    // Two entries and not three: the old profile-1 entry is gone, profile-2 has moved to the front
    // and the renewed profile-1 stands at the end. Code that reads this list must not rely on a
    // fixed position.
    EXPECT_EQ(renewed["approved_profiles"], Json::array({second, third}));

    // An actor that belongs to another profile id.
    Json conflict = kit_.fields(renewed, "profile-3", "actor-2", guard_);
    // The actor actor-2 already belongs to profile-2, so profile-3 may not take it. The renewal
    // above was accepted because it kept profile-1 together with its own actor.
    EXPECT_EQ(testing::thrownError([&] { lifecycleInstallingApprovedRequesterProfile(kit_.sign(conflict), renewed, guard_); }),
              kAuthorizationRefused);

    Json malformed = lifecycle_;
    // An entry that is not an object refuses the whole install instead of being skipped. The
    // authorization itself is good, and it has not been installed in this record.
    malformed["approved_profiles"] = Json::array({"profile"});
    EXPECT_EQ(testing::thrownError([&] { lifecycleInstallingApprovedRequesterProfile(first, malformed, guard_); }), kAuthorizationRefused);
}

}  // namespace
}  // namespace corvane
