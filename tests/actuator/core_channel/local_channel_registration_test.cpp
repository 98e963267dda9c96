#include <gtest/gtest.h>

#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/text/base64.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/process_chain.hpp"
#include "tests/support/profile_authorization_kit.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

constexpr const char* kRefused = "CorvaneRequesterLifecycle#1";

Json keysOnly(const Json& object) {
    Json keys = Json::array();
    for (const std::string& key : keysOf(object)) keys.push_back(key);
    return keys;
}

Json withoutKeys(Json object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) object.erase(key);
    return object;
}

class ConnectBody : public ::testing::Test {
protected:
    ConnectBody() {
        clock_->setWallNanoseconds(std::int64_t{1'900'000'000'123} * 1'000'000 + 456);
        testing::placeChainLink(agent_);
        testing::signForTest(agent_, "app.example.agent", &testing::TestPki::shared().developerIdApplication());
        chain_.emplace(std::vector<testing::ChainLink>{{agent_, {agent_}}});
        peer_ = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC, chain_->peer());
    }

    Json body(const Json& payload, const Json& extra = Json::object()) const {
        Json intent{{"client_profile_id", " profile-1 "}, {"payload", payload}};
        intent.update(extra);
        return requesterProfileEnrollmentBody(intent, peer_, lifecycle_);
    }

    testing::InstalledManualClock clock_;
    testing::TemporaryHome home_;
    testing::TemporaryDirectory directory_;
    std::string agent_ = resolvedFilePath(directory_.path()) + "/agent";
    std::optional<testing::ProcessChain> chain_;
    testing::ProfileAuthorizationKit kit_;
    Json lifecycle_ = kit_.storeActiveRecord();
    PeerIdentity peer_;
};

TEST_F(ConnectBody, TheBodyNamesTheObservedCallerAndCarriesASignedRegistration) {
    const Json connect = body(Json{{"requested_display_name", " Agent "}});
    EXPECT_EQ(keysOnly(connect), keysOnly(Json{{"client_profile_id", 0}, {"requested_display_name", 0}, {"requested_note", 0},
                                               {"requested_profile", 0}, {"requested_tags", 0}, {"requested_metadata", 0},
                                               {"requested_app_identifier", 0}, {"requested_platform", 0},
                                               {"requested_executable_path", 0}, {"requested_code_signing_identity", 0},
                                               {"client_public_key", 0}, {"key_algorithm", 0}, {"key_id", 0},
                                               {"request_enrollment", 0}, {"display_metadata_refresh_only", 0}}));
    ASSERT_EQ(connect.size(), 15u);
    const std::string fingerprint = sha256Hex(*standardBase64Decode(lifecycle_["machine_identity_public_key"].get<std::string>()));
    EXPECT_EQ(connect["client_profile_id"], "profile-1");
    EXPECT_EQ(connect["requested_display_name"], "Agent");
    EXPECT_EQ(connect["requested_note"], nullptr);
    EXPECT_EQ(connect["requested_profile"], nullptr);
    EXPECT_EQ(connect["requested_tags"], Json::array());
    EXPECT_EQ(connect["requested_app_identifier"], "app.example.agent");
    EXPECT_EQ(connect["requested_code_signing_identity"], "app.example.agent");
    EXPECT_EQ(connect["requested_platform"], "macos");
    EXPECT_EQ(connect["requested_executable_path"], agent_);
    EXPECT_EQ(connect["client_public_key"], lifecycle_["machine_identity_public_key"]);
    EXPECT_EQ(connect["key_algorithm"], "ml_dsa_65_secure_enclave");
    EXPECT_EQ(connect["key_id"], fingerprint.substr(0, 16));
    EXPECT_EQ(connect["request_enrollment"], true);
    EXPECT_EQ(connect["display_metadata_refresh_only"], false);

    const Json& metadata = connect["requested_metadata"];
    EXPECT_EQ(metadata.size(), 3u);
    EXPECT_EQ(metadata["native_core_base_url"], lifecycle_["core_base_url"]);
    EXPECT_EQ(metadata["native_caller_guard"]["stable_executable_realpath"], agent_);
    EXPECT_EQ(metadata["native_caller_guard"]["requester_profile_id"], "profile-1");

    const Json& proof = metadata["local_channel_registration_proof"];
    ASSERT_EQ(proof.size(), 14u);
    const Json registration = withoutKeys(proof, {"signature", "signature_algorithm"});
    EXPECT_EQ(registration, (Json{{"type", "corvane.local_channel_registration.v1"},
                                  {"version", 1},
                                  {"seeded_machine_id", lifecycle_["seeded_machine_id"]},
                                  {"machine_key_fingerprint", fingerprint},
                                  {"local_channel_actor_profile_id", "profile-1"},
                                  {"requested_display_name", "Agent"},
                                  {"requested_app_identifier", "app.example.agent"},
                                  {"requested_platform", "macos"},
                                  {"requested_executable_path", agent_},
                                  {"requested_code_signing_identity", "app.example.agent"},
                                  {"issued_at_epoch_ms", std::int64_t{1'900'000'000'123}},
                                  {"nonce", proof["nonce"]}}));
    EXPECT_EQ(proof["nonce"].get<std::string>().size(), 32u);
    EXPECT_EQ(proof["signature_algorithm"], "ml_dsa_65_secure_enclave");

    // The signature covers the twelve registration fields alone.
    const Bytes machineKey = *standardBase64Decode(connect["client_public_key"].get<std::string>());
    const Bytes signature = *standardBase64Decode(proof["signature"].get<std::string>());
    EXPECT_TRUE(crypto::mlDsa65Verify(machineKey, canonicalJSONData(registration), signature));
    Json changed = registration;
    changed["requested_display_name"] = "Other";
    EXPECT_FALSE(crypto::mlDsa65Verify(machineKey, canonicalJSONData(changed), signature));
    EXPECT_FALSE(crypto::mlDsa65Verify(machineKey, canonicalJSONData(withoutKeys(proof, {"signature"})), signature));
}

TEST_F(ConnectBody, WhatThePayloadMayAskFor) {
    const Json payload{{"requested_display_name", "Agent"},
                       {"requested_note", Json::array({"any", 1})},
                       {"requested_profile", 7},
                       {"requested_tags", Json::array({"a", "b"})},
                       {"requested_metadata",
                        {{"label", "kept"}, {"native_caller_guard", "replaced"}, {"native_core_base_url", "replaced"},
                         {"local_channel_registration_proof", "replaced"}}},
                       {"requested_app_identifier", "app.claimed.identity"}};
    Json connect = body(payload);
    EXPECT_EQ(connect["requested_note"], Json::array({"any", 1}));
    EXPECT_EQ(connect["requested_profile"], 7);
    EXPECT_EQ(connect["requested_tags"], Json::array({"a", "b"}));
    EXPECT_EQ(connect["requested_app_identifier"], "app.example.agent");
    EXPECT_EQ(connect["requested_metadata"]["label"], "kept");
    EXPECT_TRUE(connect["requested_metadata"]["native_caller_guard"].is_object());
    EXPECT_EQ(connect["requested_metadata"]["native_core_base_url"], lifecycle_["core_base_url"]);
    EXPECT_TRUE(connect["requested_metadata"]["local_channel_registration_proof"].is_object());

    connect = body(Json{{"requested_display_name", "Agent"}, {"requested_tags", "a,b"}, {"requested_metadata", "label"}});
    EXPECT_EQ(connect["requested_tags"], Json::array());
    EXPECT_EQ(connect["requested_metadata"].size(), 3u);
    EXPECT_EQ(body(Json{{"requested_display_name", "Agent"}}, Json{{"local_channel_actor_id", "  "}}).size(), 15u);
}

TEST_F(ConnectBody, RefusalsAreTheLifecycleError) {
    const Json named{{"requested_display_name", "Agent"}};
    const struct {
        const char* name;
        Json intent;
    } cases[] = {
        {"no profile", Json{{"client_profile_id", " "}, {"payload", named}}},
        {"an actor", Json{{"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}, {"payload", named}}},
        {"no payload", Json{{"client_profile_id", "profile-1"}}},
        {"payload not an object", Json{{"client_profile_id", "profile-1"}, {"payload", "Agent"}}},
        {"a seventh payload key",
         Json{{"client_profile_id", "profile-1"}, {"payload", {{"requested_display_name", "Agent"}, {"requested_scope", "all"}}}}},
        {"no display name", Json{{"client_profile_id", "profile-1"}, {"payload", {{"requested_display_name", " "}}}}},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(testing::thrownError([&] { requesterProfileEnrollmentBody(item.intent, peer_, lifecycle_); }), kRefused)
            << item.name;
    }
    PeerIdentity noPeer = peer_;
    noPeer.pid = 1;
    noPeer.pin->pid = 1;
    EXPECT_EQ(testing::thrownError([&] {
                  requesterProfileEnrollmentBody(Json{{"client_profile_id", "p"}, {"payload", named}}, noPeer, lifecycle_);
              }),
              kRefused);
}

TEST_F(ConnectBody, AnUnsignedCallerHasNoIdentifierAndABrokenMachineKeyTextHasTheEmptyDigest) {
    const PeerIdentity own = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
    Json lifecycle = lifecycle_;
    const Json connect =
        requesterProfileEnrollmentBody(Json{{"client_profile_id", "p"}, {"payload", {{"requested_display_name", "Self"}}}},
                                       own, lifecycle);
    EXPECT_EQ(connect["requested_app_identifier"], "");
    EXPECT_EQ(connect["requested_code_signing_identity"], "");
    lifecycle["machine_identity_public_key"] = "not base64!";
    EXPECT_EQ(machineKeyFingerprint(lifecycle), sha256Hex(Bytes{}));
}

// The fingerprint is kept for the last key asked about: it must answer for that key's text alone,
// whichever key was asked about before.
TEST(MachineKeyFingerprint, IsAlwaysTheDigestOfTheKeyAskedAbout) {
    const Bytes first(1952, 0x11);
    Bytes second = first;
    second.back() = 0x12;
    const struct {
        const char* what;
        Json keyText;
        Bytes expected;
    } asked[] = {
        {"the first key", standardBase64Encode(first), first},
        {"a key differing in its last byte", standardBase64Encode(second), second},
        {"the first key again", standardBase64Encode(first), first},
        {"the first key with spaces around it", " " + standardBase64Encode(first) + "\n", first},
        {"no key", "", Bytes{}},
        {"a key that is not text", 42, Bytes{}},
        {"the second key again", standardBase64Encode(second), second},
    };
    for (const auto& question : asked) {
        EXPECT_EQ(machineKeyFingerprint(Json{{"machine_identity_public_key", question.keyText}}),
                  sha256Hex(question.expected))
            << question.what;
    }
}

}  // namespace
}  // namespace corvane
