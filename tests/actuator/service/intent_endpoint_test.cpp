#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "actuator/browser_channel/browser_stages.hpp"
#include "actuator/core_channel/approved_profiles.hpp"
#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/lifecycle_store_internal.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/service/intent_endpoint.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/actuator/service/controller_endpoint_fixture.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

const std::string kConnectPath = "/v1/machine-seed/requester-apps/connect";
const std::string kPasswordPath = "/v1/vault/secret-actions/browser-password";
const Json kMalformed{{"authorized", false}, {"error", "requester MCP request was malformed"}};

Json status(const char* lifecycle, const char* machine, const char* unwrap) {
    return Json{{"authorized", true}, {"runtime_interface", "non_secret_intent"}, {"lifecycle_state", lifecycle},
                {"machine_identity_state", machine}, {"secret_unwrap_state", unwrap}};
}

TEST(IntentEndpointStatus, WithoutCustodyEveryStateIsUnavailable) {
    testing::TemporaryHome home;
    EXPECT_EQ(requesterIntentEndpointStatus(), status("unavailable", "unavailable", "unavailable"));
}

class IntentEndpoint : public testing::ControllerEndpoint {
protected:
    std::vector<Json> connects() { return received(kConnectPath); }
    Json connectIntent(const std::string& profile = "profile-1", const std::string& actor = "") {
        return intent("post", kConnectPath, Json{{"requested_display_name", "Agent host"}}, Json::object(), profile,
                      actor);
    }
    Json approvedProfiles() { return activeRequesterLifecycle()["approved_profiles"]; }
};

TEST_F(IntentEndpoint, PingReportsTheFiveKeyStatusOfCustody) {
    // An active record without exact-use custody.
    EXPECT_EQ(ping(), status("unavailable", "verified", "unavailable"));
    // Exact-use custody, then an active record beside it again.
    testing::storeCustodyHoldingVaultPins(testing::sampleVaultPins());
    EXPECT_EQ(ping()["secret_unwrap_state"], "verified");
    testing::storeActiveRecord();
    EXPECT_EQ(ping(), status("active", "verified", "verified"));
    EXPECT_TRUE(core.journal().empty());
}

TEST_F(IntentEndpoint, AnAgentRouteIsRelayedWithItsProofAndTheCoresAnswerComesBackUnchanged) {
    const Json query{{"q", "a b/é"}, {"limit", "5"}};
    const Json listed = submit(intent("get", "/v1/services", Json::object(), query, " profile-1 "));
    EXPECT_EQ(listed, (Json{{"authorized", true},
                            {"result", {{"method", "GET"}, {"path", "/v1/services"}, {"query", query}}}}));

    const Json body{{"text", "a/b"}, {"nested", {{"z", 1}, {"a", {1.5, "x"}}}}};
    EXPECT_EQ(submit(intent("POST", "/v1/vault/records/search", body))["authorized"], true);

    const Json get = received("/v1/services").at(0);
    EXPECT_EQ(get["method"], "GET");
    EXPECT_EQ(get["query"], query);
    const Json post = received("/v1/vault/records/search").at(0);
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["body"], body);
    for (const Json& entry : {get, post}) {
        EXPECT_EQ(entry["verdict"], "answered");  // the bearer token names a session the core opened
        EXPECT_TRUE(entry["headers"]["authorization"].get<std::string>().starts_with("Bearer "));
        EXPECT_EQ(entry["headers"]["x-corvane-tenant-id"], kTenant);
        EXPECT_EQ(entry["proof"], "verified");
    }
    // One session serves the connection's intents.
    EXPECT_EQ(received("/v1/machine-seed/session-exchange").size(), 1u);
    EXPECT_EQ(get["headers"]["authorization"], post["headers"]["authorization"]);
    // The relayed ids are the intent's own; the pollers are asked with the trimmed ones.
    EXPECT_EQ(profileLookups.at(0)["profile"], "profile-1");
    EXPECT_EQ(profileLookups.at(0)["peer"], peers.at(0));
    EXPECT_EQ(peers.at(0)["pid"], getpid());
    EXPECT_EQ(started(), (std::vector<std::pair<std::string, std::string>>{{"profile-1", "actor-1"},
                                                                             {"profile-1", "actor-1"}}));
}

// A relay's checks and the pollers its authorized reply starts share one reading of the record; the
// next intent reads afresh and sees a record stored in between.
TEST_F(IntentEndpoint, ARelayAndThePollersItStartsReadTheRecordOnce) {
    std::atomic<int> verifications{0};
    setLifecycleVerificationHookForTesting([&] { ++verifications; });
    std::vector<std::int64_t> seenAtStart;
    onStart = [&] {
        activeRequesterLifecycle();
        seenAtStart.push_back(requesterLifecycleAuthorityBinding().profileStoreGeneration);
    };

    EXPECT_EQ(submit(intent("GET", "/v1/services"))["authorized"], true);
    EXPECT_EQ(verifications.load(), 1);

    const std::int64_t before = requesterLifecycleAuthorityBinding().profileStoreGeneration;
    updateRequesterLifecycleRecordAtomically([](Json&) { return true; });
    verifications = 0;
    EXPECT_EQ(submit(intent("GET", "/v1/services"))["authorized"], true);
    EXPECT_EQ(verifications.load(), 1);
    setLifecycleVerificationHookForTesting(nullptr);
    EXPECT_EQ(seenAtStart, (std::vector<std::int64_t>{before, before + 1}));
}

TEST_F(IntentEndpoint, RelayRefusalsNameTheChannelOrStayGeneral) {
    // 401, a new session, 401 again: the core no longer knows this app.
    submit(intent("GET", "/v1/services"));
    for (int i = 0; i < 2; ++i) {
        core.script({{"path", "/v1/services"}, {"status", 401}, {"body", {{"error", "revoked"}}}});
    }
    EXPECT_EQ(submit(intent("GET", "/v1/services")),
              (Json{{"authorized", false}, {"reason_code", "channel_not_recognized"},
                    {"error", "this app/channel is no longer connected to Corvane"}}));
    EXPECT_EQ(received("/v1/services").size(), 3u);
    EXPECT_EQ(received("/v1/machine-seed/session-exchange").size(), 2u);

    EXPECT_EQ(submit(intent("GET", "/v1/services", Json::object(), Json::object(), "profile-2")),
              (Json{{"authorized", false}, {"reason_code", "channel_not_admitted"},
                    {"error", "this app/channel is not admitted on this Mac"}}));
    // The connect path with a trailing blank is no connect: relayed, and off the agent's routes.
    const std::size_t before = core.journal().size();
    EXPECT_EQ(submit(intent("POST", kConnectPath + " ")),
              (Json{{"authorized", false}, {"error", "requester request failed"}}));
    EXPECT_EQ(core.journal().size(), before);
    EXPECT_EQ(started().size(), 1u);
}

TEST_F(IntentEndpoint, IntentsOfOneAuthorityMayRunAtOnceAndKeepOneUsableSession) {
    // The fixture's double records its lookups unguarded; this one keeps nothing.
    services.approvedProfile = [](const PeerIdentity&, const std::string& profile, const std::string& actor) {
        return profile == "profile-1" && actor == "actor-1" ? std::optional<Json>(Json::object()) : std::nullopt;
    };
    RequesterCoreAuthority authority(configPath, peer, services);
    constexpr int kThreads = 4;
    constexpr int kIntentsEach = 3;
    std::atomic<int> authorized{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIntentsEach; ++i) {
                authority.submitMCPRequest(intent("GET", "/v1/services"), [&](const Json& reply) {
                    if (reply["authorized"] == true) ++authorized;
                });
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(authorized.load(), kThreads * kIntentsEach);
    // The session kept afterwards is one the core still honours.
    const std::size_t sessions = received("/v1/machine-seed/session-exchange").size();
    authority.submitMCPRequest(intent("GET", "/v1/services"), [](const Json& reply) { EXPECT_EQ(reply["authorized"], true); });
    EXPECT_EQ(received("/v1/machine-seed/session-exchange").size(), sessions);
}

TEST_F(IntentEndpoint, AnIntentNeedsExactlyItsSixKeysAndTextMethodAndPath) {
    Json seventh = intent("GET", "/v1/services");
    seventh["extra"] = true;
    Json withoutQuery = intent("GET", "/v1/services");
    withoutQuery.erase("query");
    Json numericMethod = intent("GET", "/v1/services");
    numericMethod["method"] = 7;
    Json nullPath = intent("GET", "/v1/services");
    nullPath["path"] = nullptr;
    for (const Json& malformed : {seventh, withoutQuery, numericMethod, nullPath, Json::object()}) {
        EXPECT_EQ(submit(malformed), kMalformed) << malformed.dump();
    }
    // Only method and path are typed here: any other value goes on to the core request.
    Json textQuery = intent("GET", "/v1/services");
    textQuery["query"] = "limit=5";
    EXPECT_EQ(submit(textQuery)["authorized"], true);
    EXPECT_EQ(received("/v1/services").at(0)["query"], Json::object());

    // A value that is no dictionary at all never reaches the service's method.
    RequesterCoreAuthority authority(configPath, peer, services);
    for (const Json& notAnObject : {Json::array({1}), Json("intent"), Json()}) {
        Json reply;
        authority.submitMCPRequest(notAnObject, [&](const Json& answer) { reply = answer; });
        EXPECT_EQ(reply, kMalformed);
    }
    EXPECT_EQ(started().size(), 1u);
}

TEST_F(IntentEndpoint, PairingInstallsTheApprovedProfileThenAnswersFromIt) {
    pairing({{"decision", "approve"}, {"local_channel_actor_id", "actor-1"}});
    const Json connected = submit(connectIntent());
    EXPECT_EQ(connected["authorized"], true);
    EXPECT_EQ(connected["result"]["status"], "completed");
    EXPECT_EQ(connected["result"]["result"]["local_channel_actor_principal"]["local_channel_actor_id"], "actor-1");
    const Json connect = connects().at(0);
    EXPECT_EQ(connect["registration"], "verified");
    EXPECT_EQ(connect["verdict"], "connect_approved");
    EXPECT_FALSE(connect["headers"].contains("x-corvane-native-machine-proof"));
    const Json profiles = approvedProfiles();
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0]["client_profile_id"], "profile-1");
    EXPECT_EQ(requesterActorId(profiles[0]), "actor-1");

    // Approved now: answered from the record, without the core.
    EXPECT_EQ(submit(connectIntent(" profile-1\n")),
              (Json{{"authorized", true},
                    {"result",
                     {{"status", "completed"},
                      {"result",
                       {{"local_channel_actor_principal",
                         {{"local_channel_actor_id", "actor-1"}, {"client_profile_id", "profile-1"},
                          {"status", "active"}}}}}}}}));
    EXPECT_EQ(connects().size(), 1u);
    EXPECT_EQ(started().size(), 2u);
}

TEST_F(IntentEndpoint, TheInstalledProfileAdmitsTheAgentsRequests) {
    services.approvedProfile = nativeApprovedRequesterProfile;
    pairing({{"decision", "approve"}, {"local_channel_actor_id", "actor-7"}});
    EXPECT_EQ(submit(intent("GET", "/v1/services", Json::object(), Json::object(), "profile-1", "actor-7"))["reason_code"],
              "channel_not_admitted");
    submit(connectIntent());
    EXPECT_EQ(submit(intent("GET", "/v1/services", Json::object(), Json::object(), "profile-1", "actor-7"))["authorized"],
              true);
    EXPECT_EQ(received("/v1/services").at(0)["proof"], "verified");
}

TEST_F(IntentEndpoint, AConnectTheCoreDoesNotApproveLeavesNothingInstalled) {
    const Json notAdopted{{"authorized", false}, {"reason_code", "channel_approval_not_adopted"},
                          {"error", "requester profile enrollment failed"}};
    // Still waiting for the vault's owner.
    EXPECT_EQ(submit(connectIntent()), notAdopted);
    EXPECT_EQ(connects().at(0)["verdict"], "connect_awaiting_approval");
    // Approved, but the principal the core names is another actor than the one authorized.
    pairing({{"decision", "approve"}, {"local_channel_actor_id", "actor-1"},
             {"principal_local_channel_actor_id", "actor-2"}});
    EXPECT_EQ(submit(connectIntent()), notAdopted);
    EXPECT_EQ(connects().at(1)["verdict"], "connect_approved");
    // The core refuses the connect.
    core.script({{"path", kConnectPath}, {"status", 500}, {"body", {{"error", "down"}}}});
    EXPECT_EQ(submit(connectIntent()), notAdopted);
    EXPECT_EQ(approvedProfiles(), Json::array());
    EXPECT_TRUE(started().empty());

    // Nothing half-done stands in the way of a later approval.
    pairing({{"decision", "approve"}, {"local_channel_actor_id", "actor-1"}});
    EXPECT_EQ(submit(connectIntent())["authorized"], true);
    EXPECT_EQ(approvedProfiles().size(), 1u);
}

TEST_F(IntentEndpoint, TheCoreRefusesARegistrationTheMachineDidNotSign) {
    const PeerIdentity self = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
    Json body = requesterProfileEnrollmentBody(connectIntent(), self, activeRequesterLifecycle());
    // The body and its registration agree, but not with what the machine signed.
    body["requested_metadata"]["local_channel_registration_proof"]["requested_display_name"] = "Another host";
    body["requested_display_name"] = "Another host";
    const Json request{{"capability", "pairing"}, {"method", "POST"}, {"path", kConnectPath},
                       {"query", Json::object()}, {"body", body}};
    EXPECT_EQ(testing::thrownError([&] { send(request); }), "CorvaneRequesterRuntime#403");
    EXPECT_EQ(connects().at(0)["registration"], "registration_signature");
}

// The registration the actuator signed, sent as it would not send it: the core refuses each.
TEST_F(IntentEndpoint, TheCoreRefusesARegistrationThatIsNotTheRequestsOrComesAgainOrLate) {
    const PeerIdentity self = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
    const auto signedBody = [&](const Json& metadata) {
        Json payloadIntent = connectIntent();
        payloadIntent["payload"]["requested_metadata"] = metadata;
        return requesterProfileEnrollmentBody(payloadIntent, self, activeRequesterLifecycle());
    };
    const auto refusal = [&](const Json& body) {
        const Json request{{"capability", "pairing"}, {"method", "POST"}, {"path", kConnectPath},
                           {"query", Json::object()}, {"body", body}};
        const std::string error = testing::thrownError([&] { send(request); });
        return error + " " + connects().back()["registration"].get<std::string>();
    };
    const auto proofOf = [](Json& body) -> Json& { return body["requested_metadata"]["local_channel_registration_proof"]; };
    // An agent's connect and a browser companion's (which names its browser) go to different routes
    // of the core; both check the registration.
    for (const Json& metadata : {Json::object(), Json{{"native_browser_binding", {{"browser_install_identity", "i"}}}}}) {
        struct Case {
            const char* name;
            std::function<void(Json&)> change;
            const char* expected;
        };
        const Case cases[] = {
            {"a display name other than the signed one", [](Json& body) { body["requested_display_name"] = "Other host"; },
             "registration_request"},
            {"an executable path other than the signed one",
             [](Json& body) { body["requested_executable_path"] = "/usr/bin/other"; }, "registration_request"},
            {"another key id", [](Json& body) { body["key_id"] = std::string(16, 'a'); }, "registration_fingerprint"},
            {"a signature broken into lines",
             [&](Json& body) {
                 std::string signature = proofOf(body)["signature"].get<std::string>();
                 proofOf(body)["signature"] = signature.insert(76, "\n");
             },
             "registration_signature_encoding"},
            {"a signature with text after its end",
             [&](Json& body) { proofOf(body)["signature"] = proofOf(body)["signature"].get<std::string>() + "=AB="; },
             "registration_signature_encoding"},
        };
        for (const Case& one : cases) {
            Json body = signedBody(metadata);
            one.change(body);
            EXPECT_EQ(refusal(body), std::string("CorvaneRequesterRuntime#403 ") + one.expected) << one.name << metadata.dump();
        }

        // Accepted once, refused when it comes again.
        const Json body = signedBody(metadata);
        send(Json{{"capability", "pairing"}, {"method", "POST"}, {"path", kConnectPath}, {"query", Json::object()},
                  {"body", body}});
        EXPECT_EQ(connects().back()["registration"], "verified") << metadata.dump();
        EXPECT_EQ(refusal(body), "CorvaneRequesterRuntime#403 registration_replayed") << metadata.dump();

        // Older than the registration window (two minutes) when it arrives.
        const Json late = signedBody(metadata);
        core.setClock(clock.nowMilliseconds() + 120000);
        EXPECT_EQ(refusal(late), "CorvaneRequesterRuntime#403 registration_expired") << metadata.dump();
        core.setClock(clock.nowMilliseconds());
    }
}

TEST_F(IntentEndpoint, PairingRefusesWhatItCannotDecideWithoutTheCore) {
    const Json notApproved{{"authorized", false}, {"reason_code", "channel_not_approved"},
                           {"error", "requester profile enrollment was not authorized"}};
    // A connect that names an actor already is no new enrollment: no body, no core request.
    EXPECT_EQ(submit(connectIntent("profile-1", "actor-9")), notApproved);
    EXPECT_TRUE(connects().empty());

    // Two active profiles of this id whose guards both admit the caller.
    pairing({{"decision", "approve"}, {"local_channel_actor_id", "actor-1"}});
    submit(connectIntent());
    Json lifecycle = activeRequesterLifecycle();
    Json twin = lifecycle["approved_profiles"][0];
    twin["local_channel_actor_id"] = "actor-3";
    lifecycle["approved_profiles"].push_back(twin);
    storeRequesterLifecycleRecordAtomically(lifecycle);
    EXPECT_EQ(submit(connectIntent()), notApproved);
    // An inactive twin is passed over.
    lifecycle["approved_profiles"][1]["status"] = "revoked";
    storeRequesterLifecycleRecordAtomically(lifecycle);
    EXPECT_EQ(submit(connectIntent())["result"]["result"]["local_channel_actor_principal"]["local_channel_actor_id"],
              "actor-1");
    EXPECT_EQ(connects().size(), 1u);

    secure_enclave::setUnavailableForTesting(true);
    EXPECT_EQ(submit(connectIntent()), (Json{{"authorized", false}, {"reason_code", "channel_unavailable"},
                                             {"error", "requester profile enrollment was not authorized"}}));
    secure_enclave::setUnavailableForTesting(false);
}

TEST_F(IntentEndpoint, WithoutACheckpointTheBrowserSecretActionsFindNoBrowser) {
    // None handed in yet: no browser can be reached.
    EXPECT_EQ(submit(intent("POST", kPasswordPath, Json{{"action", "login"}})),
              requesterBrowserStageReply("browser_unavailable"));
    EXPECT_TRUE(core.journal().empty());
    // A stage reply is an authorized answer like any other.
    EXPECT_EQ(started().size(), 1u);
}

class IntentEndpointWithCheckpoint : public testing::ControllerEndpoint {
protected:
    IntentEndpointWithCheckpoint() {
        checkpoint = [this](RequesterBrowserCheckpointRequest& request) {
            handed.push_back(Json{{"intent", request.intent}, {"path", request.path},
                                  {"config_path", request.configPath}, {"peer", request.peer.toJson()}});
            // The checkpoint asks the core on the connection's behalf, with its session.
            requesterRuntimeCoreRequest(Json{{"capability", "mcp"}, {"method", "GET"}, {"path", "/v1/services"},
                                             {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}},
                                        request.configPath, request.peer, request.session, request.services);
            return checkpointReply;
        };
    }
    std::vector<Json> handed;
    Json checkpointReply = requesterBrowserStageReply("delivered");
};

TEST_F(IntentEndpointWithCheckpoint, TheTwoBrowserPathsAreHandedOverAndItsAnswerComesBack) {
    const Json password = intent("post", kPasswordPath, Json{{"action", "login"}});
    EXPECT_EQ(submit(password), requesterBrowserStageReply("delivered"));
    const Json capture = intent("POST", "/v1/vault/secret-actions/browser-capture-secret");
    checkpointReply = Json{{"authorized", "true"}};
    EXPECT_EQ(submit(capture), checkpointReply);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0]["intent"], password);
    EXPECT_EQ(handed[0]["path"], kPasswordPath);
    EXPECT_EQ(handed[0]["config_path"], normalizedConfigPath(configPath));
    EXPECT_EQ(handed[0]["peer"], peers.at(0));
    EXPECT_EQ(handed[1]["path"], "/v1/vault/secret-actions/browser-capture-secret");
    // Only an answer whose "authorized" is the boolean true starts the pollers.
    EXPECT_EQ(started().size(), 1u);

    // The session the checkpoint opened stays the connection's.
    submit(intent("GET", "/v1/services"));
    EXPECT_EQ(received("/v1/machine-seed/session-exchange").size(), 1u);
    // A GET of a checkpoint path is no secret action: relayed, and off the agent's routes.
    EXPECT_EQ(submit(intent("GET", kPasswordPath)), (Json{{"authorized", false}, {"error", "requester request failed"}}));
    EXPECT_EQ(handed.size(), 2u);
}

}  // namespace
}  // namespace corvane
