/*
 * Drives requesterRuntimeCoreRequest against a development core on loopback and checks both ends:
 * the reply or error the caller gets, and the journal of what the core received. A request first
 * has to pass the local checks, then opens or reuses a session by a challenge and an exchange, and
 * leaves with the bearer token and, on agent routes, a signed proof. The session outlives a single
 * send, so a test that needs a fresh opening assigns an empty one. A scripted answer serves one
 * request to its path, after which the core answers for itself again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "actuator/core_channel/core_request.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/request_outcome_unknown.hpp"
#include "common/requester_runtime_error.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/actuator/core_channel/core_channel_fixture.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

// The base request, a read on an agent route; tests copy it and change single fields. The spaces
// around the profile id are deliberate: the fixture's lookup matches "profile-1" exactly, so a
// successful send also shows that the id is trimmed before the lookup.
const Json kServices{{"capability", "mcp"}, {"method", "GET"}, {"path", "/v1/services"},
                     {"client_profile_id", " profile-1 "}, {"local_channel_actor_id", "actor-1"}};

class CoreRequest : public testing::EnrolledMachineWithCore {
protected:
    // Moves this machine's clock and the core's together.
    void advance(std::int64_t milliseconds) {
        // The expiry comes from the core but is compared with this machine's clock, so moving only
        // one of them would shift the point of renewal.
        clock->advanceMilliseconds(milliseconds);
        core.setClock(clock.nowMilliseconds());
    }
    // Counts the exchanges that reached the core, including those it refused or answered from a
    // script, so it measures attempts and not usable sessions.
    std::size_t sessionsOpened() { return received("/v1/machine-seed/session-exchange").size(); }
};

TEST_F(CoreRequest, OpensASessionTheCoreVerifiesAndReusesItUntilTheMargin) {
    const Json reply = send(kServices);
    EXPECT_EQ(reply["authorized"], true);
    EXPECT_EQ(reply["result"]["path"], "/v1/services");
    ASSERT_EQ(sessionsOpened(), 1u);
    EXPECT_EQ(received("/v1/machine-seed/session-exchange")[0]["verdict"], "session_opened");
    EXPECT_EQ(received("/v1/machine-seed/session-challenge")[0]["headers"]["x-corvane-tenant-id"], kTenant);
    // The challenge precedes any token, so it can name only the tenant.
    EXPECT_FALSE(received("/v1/machine-seed/session-challenge")[0]["headers"].contains("authorization"));
    ASSERT_TRUE(session.token);
    EXPECT_EQ(received("/v1/services")[0]["headers"]["authorization"], "Bearer " + *session.token);

    // Reused while now + 60000 stays below the expiry, renewed once it reaches it.
    advance(session.expiresAtEpochMs - 60000 - 1 - clock.nowMilliseconds());
    // With an expiry of T + 900000 the clock now stands at T + 839999. Adding the margin gives T +
    // 899999, one short of the expiry, so the stored token still serves.
    send(kServices);
    EXPECT_EQ(sessionsOpened(), 1u);
    // Copied, because the renewal below overwrites the token in the session.
    const std::string firstToken = *session.token;
    advance(1);
    send(kServices);
    EXPECT_EQ(sessionsOpened(), 2u);
    EXPECT_NE(*session.token, firstToken);
    // Covers the requests under both tokens: a renewed session must not leave the proof tied to
    // the old one.
    for (const Json& entry : received("/v1/services")) EXPECT_EQ(entry["proof"], "verified");
}

TEST_F(CoreRequest, RetriesOnceAfter401WithANewSessionAndANewProof) {
    // Stores a session first, so that the 401 below meets a reused token and not one just issued.
    send(kServices);
    core.script({{"path", "/v1/services"}, {"status", 401}, {"body", {{"error", "session revoked"}}}});
    EXPECT_EQ(send(kServices)["authorized"], true);
    EXPECT_EQ(sessionsOpened(), 2u);
    const std::vector<Json> requests = received("/v1/services");
    // One request from the first send, then the refused attempt and its retry. The comparisons
    // below are therefore between entries 1 and 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1]["headers"]["authorization"], requests[2]["headers"]["authorization"]);
    // The proof is built anew for the retry; sending the first one again would make these headers
    // equal.
    EXPECT_NE(requests[1]["headers"]["x-corvane-native-machine-proof"],
              requests[2]["headers"]["x-corvane-native-machine-proof"]);
    EXPECT_EQ(requests[2]["proof"], "verified");

    // A second 401 is the caller's answer.
    core.script({{"path", "/v1/services"}, {"status", 401}, {"body", {{"error", "no"}}}});
    // Two scripted answers use up the attempt and its single retry. If there were a third attempt,
    // it would reach the core's own answer and succeed, and no error would be thrown.
    core.script({{"path", "/v1/services"}, {"status", 401}, {"body", {{"error", "no"}}}});
    const CorvaneError error = testing::thrownCorvaneError([&] { send(kServices); });
    EXPECT_EQ(error.code(), 401);
    // A final 401 has its own reason code and wording, unlike the plain failure reply that other
    // statuses such as 500 get.
    EXPECT_EQ(requesterRuntimeRequestFailureReply(error),
              (Json{{"authorized", false}, {"reason_code", "channel_not_recognized"},
                    {"error", "this app/channel is no longer connected to Corvane"}}));
    // The three from before plus two: the attempt and one retry.
    EXPECT_EQ(received("/v1/services").size(), 5u);
}

TEST_F(CoreRequest, TheCoreRefusesASignatureByAnotherKey) {
    const auto otherKey = secure_enclave::MlDsa65EnclaveKey::create();
    // Registering the same machine id again puts another public key at the core, while this
    // machine goes on signing with the key in its custody. The challenge still succeeds, and the
    // mismatch shows only when the exchange is verified.
    core.registerMachine(kSeededMachineId, standardBase64Encode(otherKey.publicKey()), core.url(), kTenant);
    EXPECT_EQ(thrownError([&] { send(kServices); }), "CorvaneRequesterRuntime#401");
    EXPECT_EQ(received("/v1/machine-seed/session-exchange").at(0)["verdict"], "session_signature_invalid");
    EXPECT_TRUE(received("/v1/services").empty());
}

TEST_F(CoreRequest, ChallengeRepliesThatAreNotOursAreRefusedBeforeSigning) {
    // In turn: a message whose nonce is n2 although the challenge says n1, a challenge without a
    // message, and a matching message whose challenge fields lie at the top level instead of under
    // "challenge".
    const Json wrongMessages[] = {
        {{"challenge", {{"challenge_id", "c1"}, {"challenge_nonce", "n1"}}},
         {"message", "brindell_worker_session:seeded-machine-1:c1:n2"}},
        {{"challenge", {{"challenge_id", "c1"}, {"challenge_nonce", "n1"}}}},
        {{"challenge_id", "c1"}, {"challenge_nonce", "n1"}, {"message", "brindell_worker_session:seeded-machine-1:c1:n1"}},
    };
    for (const Json& reply : wrongMessages) {
        core.script({{"path", "/v1/machine-seed/session-challenge"}, {"status", 200}, {"body", reply}});
        EXPECT_EQ(thrownError([&] { send(kServices); }), "CorvaneRequesterRuntime#66") << reply.dump();
    }
    // The exchange is the step that carries the signature, so a count of zero shows that no signed
    // answer left for any of the three replies.
    EXPECT_EQ(sessionsOpened(), 0u);
    EXPECT_FALSE(session.token);

    // A 401 to the challenge itself is not retried.
    core.script({{"path", "/v1/machine-seed/session-challenge"}, {"status", 401}, {"body", Json::object()}});
    EXPECT_EQ(thrownError([&] { send(kServices); }), "CorvaneRequesterRuntime#401");
    // Three refused replies and this one; a retry would have made it five.
    EXPECT_EQ(received("/v1/machine-seed/session-challenge").size(), 4u);
}

TEST_F(CoreRequest, ExchangeRepliesWithoutTokenOrExpiryAre67AndAPastExpiryIsKept) {
    core.script({{"path", "/v1/machine-seed/session-exchange"}, {"status", 200}, {"body", {{"access_token", ""}, {"expires_at_epoch_ms", 1}}}});
    // An empty token counts as no token.
    EXPECT_EQ(thrownError([&] { send(kServices); }), "CorvaneRequesterRuntime#67");
    core.script({{"path", "/v1/machine-seed/session-exchange"}, {"status", 200}, {"body", {{"access_token", "t"}, {"expires_at_epoch_ms", "1"}}}});
    // The expiry must be a number; the same value as text is refused.
    EXPECT_EQ(thrownError([&] { send(kServices); }), "CorvaneRequesterRuntime#67");
    // The core's bearer check refuses this made-up token; the session stays stored, then is replaced
    // by the retry.
    core.script({{"path", "/v1/machine-seed/session-exchange"}, {"status", 200}, {"body", {{"access_token", "t"}, {"expires_at_epoch_ms", 1}}}});
    // The expiry of 1 lies far in the past, yet the reply is accepted because its fields have the
    // right form. The token is then tried once, and the 401 it earns leads to a new session within
    // the same send.
    EXPECT_EQ(send(kServices)["authorized"], true);
    EXPECT_GT(session.expiresAtEpochMs, clock.nowMilliseconds());
}

// Only an agent's request that left and changes something may have been taken by the core
// without its answer reaching us: its answer lost (a dropped connection, a 2xx whose body is no
// JSON object), or a gateway in front of the core answering in its place. The session's opening
// and a read are plain failures, whatever became of their answers.
TEST_F(CoreRequest, OnlyARequestThatLeftAndChangesSomethingMayHaveBeenTaken) {
    const std::string challenge = "/v1/machine-seed/session-challenge";
    const std::string exchange = "/v1/machine-seed/session-exchange";
    // The request that changes something, by its POST method; kServices, a GET, stands for the
    // read.
    Json search = kServices;
    search["method"] = "POST";
    search["path"] = "/v1/vault/records/search";
    search["body"] = Json{{"query", "mail"}};
    const Json dropped{{"drop", true}};
    const Json unreadable{{"status", 200}, {"raw", "<html>ok</html>"}};
    const Json notAnObject{{"status", 201}, {"body", Json::array({1})}};
    // The body is HTML and not JSON, as a gateway would answer, so only the status can decide
    // these cases.
    auto status = [](int code) { return Json{{"status", code}, {"raw", "<html>gateway</html>"}}; };
    struct Case {
        std::string scriptedPath;
        Json answer;
        // A reference to kServices or to the local above, both of which outlive the table.
        const Json& request;
        std::string error;
    };
    // Read by where the answer was lost: 71 while opening the session, 72 on a read, 70 on a
    // request that may have been taken. For that last kind 502, 503 and 504 also turn into 70,
    // while 500 counts as the core's own answer and keeps its number. On a read or during the
    // opening, a gateway status keeps its number too.
    const Case cases[] = {
        {challenge, dropped, search, "CorvaneRequesterRuntime#71"},
        {exchange, dropped, search, "CorvaneRequesterRuntime#71"},
        {exchange, unreadable, search, "CorvaneRequesterRuntime#71"},
        {exchange, status(502), search, "CorvaneRequesterRuntime#502"},
        {"/v1/services", dropped, kServices, "CorvaneRequesterRuntime#72"},
        {"/v1/services", unreadable, kServices, "CorvaneRequesterRuntime#72"},
        {"/v1/services", status(504), kServices, "CorvaneRequesterRuntime#504"},
        {"/v1/vault/records/search", dropped, search, "CorvaneRequesterRuntime#70"},
        {"/v1/vault/records/search", unreadable, search, "CorvaneRequesterRuntime#70"},
        {"/v1/vault/records/search", notAnObject, search, "CorvaneRequesterRuntime#70"},
        {"/v1/vault/records/search", status(502), search, "CorvaneRequesterRuntime#70"},
        {"/v1/vault/records/search", status(503), search, "CorvaneRequesterRuntime#70"},
        {"/v1/vault/records/search", status(504), search, "CorvaneRequesterRuntime#70"},
        {"/v1/vault/records/search", status(500), search, "CorvaneRequesterRuntime#500"},
    };
    for (const Case& c : cases) {
        // Without this, a session stored by an earlier case would be reused, the opening skipped,
        // and an answer scripted for the challenge or exchange left waiting for a later case.
        session = RequesterMachineSession{};
        Json answer = c.answer;
        answer["path"] = c.scriptedPath;
        core.script(answer);
        const CorvaneError error = testing::thrownCorvaneError([&] { send(c.request); });
        EXPECT_EQ(error.domain() + "#" + std::to_string(error.code()), c.error) << c.scriptedPath << " " << c.answer;
        const Json plain{{"authorized", false}, {"error", "requester request failed"}};
        // Only 70 tells the caller that the outcome is unknown. The other codes give the plain
        // failure, which claims that nothing was done.
        EXPECT_EQ(requesterRuntimeRequestFailureReply(error),
                  c.error.ends_with("#70") ? requestOutcomeUnknownReply() : plain)
            << c.scriptedPath << " " << c.answer;
    }
}

TEST_F(CoreRequest, ALineBreakInTheTenantOrTheSessionTokenNeverReachesAHeaderLine) {
    // The session reply's token goes into the Authorization line of the next request.
    core.script({{"path", "/v1/machine-seed/session-exchange"}, {"status", 200},
                 {"body", {{"access_token", "t\r\nX-Injected: 1"}, {"expires_at_epoch_ms", clock.nowMilliseconds() + 600000}}}});
    // The expiry is well beyond the margin and the token is not empty, so the exchange reply is
    // not refused with 67. The error is 60, from the line break itself.
    EXPECT_EQ(thrownError([&] { send(kServices); }), "CorvaneRequesterRuntime#60");
    EXPECT_TRUE(received("/v1/services").empty());

    // The configured tenant binds to the record's once trimmed, but goes into its line as written.
    session = RequesterMachineSession{};
    // Trimmed, this equals the tenant in the record, so the binding check passes and the line
    // break is what has to stop the request.
    writeConfiguration(Json{{"base_url", core.url()}, {"seeded_machine_id", kSeededMachineId},
                            {"hosted_tenant_id", std::string(kTenant) + "\r\n"}});
    // The journal already holds the first half's challenge and exchange, so the check compares
    // counts instead of expecting it to be empty.
    const std::size_t before = core.journal().size();
    EXPECT_EQ(thrownError([&] { send(kServices); }), "CorvaneRequesterRuntime#60");
    // Not even the challenge left, since it carries the tenant in a header.
    EXPECT_EQ(core.journal().size(), before);
}

TEST_F(CoreRequest, TheCoreVerifiesEveryProofAgainstWhatItReceived) {
    // Inputs where the signed form and the sent form could drift apart: a lower-case method,
    // reserved and non-ASCII characters in a query, a list, a number, a boolean, a null and an
    // empty list as query values, a nested body with a fraction, and a non-ASCII path with an
    // empty object as body.
    const Json requests[] = {
        {{"capability", "mcp"}, {"method", "get"}, {"path", "/v1/vault/protected-items"},
         {"query", {{"q", "a b/é*"}, {"tag", {"2", "1"}}, {"limit", 5}, {"all", true}, {"none", nullptr}, {"empty", Json::array()}}},
         {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}},
        {{"capability", "mcp"}, {"method", "POST"}, {"path", "/v1/vault/records/search"},
         {"body", {{"text", "a/b"}, {"nested", {{"z", 1}, {"a", {1.5, "x"}}}}}},
         {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}},
        {{"capability", "mcp"}, {"method", "PATCH"}, {"path", "/v1/vault/protected-items/项目-٣"},
         {"body", Json::object()}, {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}},
    };
    for (const Json& request : requests) EXPECT_EQ(send(request)["authorized"], true) << request.dump();
    for (const Json& entry : core.journal()) {
        // Leaves out the challenge and exchange entries, whose paths start with /v1/machine-seed/.
        if (entry["path"].get<std::string>().starts_with("/v1/vault/")) {
            EXPECT_EQ(entry["proof"], "verified") << entry.dump();
        }
    }
    EXPECT_EQ(core.journal().back()["method"], "PATCH");
    // None of these paths is a secret action, so a proof alone, even on a POST, must not register
    // a grant.
    EXPECT_TRUE(registered.empty());
}

TEST_F(CoreRequest, ASecretActionRegistersThePendingGrantTheCoreReceived) {
    const Json body{{"delivery_target_id", "target-1"}, {"command", "deploy"}, {"bindings", Json::array()}};
    const Json reply = send(Json{{"capability", "mcp"}, {"method", "POST"}, {"path", "/v1/vault/secret-actions/run-bundles"},
                                 {"body", body}, {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}});
    EXPECT_EQ(reply["result"]["status"], "pending");
    ASSERT_EQ(registered.size(), 1u);
    // The grant is bound to the path and the whole body, so it cannot stand for a different
    // action.
    EXPECT_EQ(registered[0]["binding"], (Json{{"path", "/v1/vault/secret-actions/run-bundles"}, {"body", body}}));

    const Json entry = received("/v1/vault/secret-actions/run-bundles").at(0);
    EXPECT_EQ(entry["proof"], "verified");
    const std::optional<Bytes> header = urlsafeBase64Decode(entry["headers"]["x-corvane-native-machine-proof"].get<std::string>());
    ASSERT_TRUE(header);
    // The header is the URL-safe base64 of the proof's canonical JSON. Equal digests show that the
    // ledger was told of the very proof that was sent, byte for byte, and not of one built
    // separately.
    EXPECT_EQ(sha256Hex(canonicalJSONData(registered[0]["proof"])), sha256Hex(*header));
    EXPECT_EQ(registered[0]["proof"]["helper_session_epoch"].get<std::string>().size(), 32u);
    EXPECT_EQ(core.secretActions().at(0)["body"], body);
}

TEST_F(CoreRequest, TheProcessLedgerHoldsTheSecretActionTheCoreReceivedAsPending) {
    initializeRequesterProcessConstants();
    // Puts the process's own ledger in place of the recording double, for registration only; the
    // profile lookup stays the fixture's.
    services.registerPendingGrant = requesterProcessCoreChannelServices().registerPendingGrant;
    const Json body{{"delivery_target_id", "target-2"}, {"command", "deploy"}, {"bindings", Json::array()}};
    send(Json{{"capability", "mcp"}, {"method", "POST"}, {"path", "/v1/vault/secret-actions/run-bundles"},
              {"body", body}, {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}});

    const Json entry = received("/v1/vault/secret-actions/run-bundles").at(0);
    const std::optional<Bytes> header = urlsafeBase64Decode(entry["headers"]["x-corvane-native-machine-proof"].get<std::string>());
    ASSERT_TRUE(header);
    // Rebuilt from the header the core received, so the digest looked up below does not depend on
    // a local copy of the proof.
    const Json proof = Json::parse(std::string(header->begin(), header->end()));
    EXPECT_EQ(requesterExactUseGrantLedger().state(RequesterExactUseGrantLedger::proofDigest(proof)),
              RequesterExactUseGrantLedger::GrantState::pending);
}

TEST_F(CoreRequest, AgentRoutesNeedAnApprovedProfile) {
    // Lacking one of the two ids is treated like an unknown profile: both end in 68.
    Json onlyOne = kServices;
    onlyOne.erase("local_channel_actor_id");
    Json unknown = kServices;
    unknown["client_profile_id"] = "profile-2";
    for (const Json& request : {onlyOne, unknown}) {
        const CorvaneError error = testing::thrownCorvaneError([&] { send(request); });
        EXPECT_TRUE(isRequesterRuntimeError(error, 68));
        EXPECT_EQ(requesterRuntimeRequestFailureReply(error)["reason_code"], "channel_not_admitted");
    }
    // The last lookup comes from the second request, which carries both ids. The peer is handed on
    // too, so that an approval can depend on who is asking.
    ASSERT_FALSE(profileLookups.empty());
    EXPECT_EQ(profileLookups.back()["peer"], peer.toJson());
    EXPECT_EQ(profileLookups.back()["actor"], "actor-1");

    // The same ids under another capability: no proof.
    core.script({{"path", "/v1/machine-seed/browser-hello"}, {"status", 200}, {"body", Json::object()}});
    // The core has no such route, so the script supplies the success that send needs, while the
    // journal still records the core's own verdict.
    send(Json{{"capability", "browser"}, {"method", "POST"}, {"path", "/v1/machine-seed/browser-hello"},
              {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}});
    const Json hello = received("/v1/machine-seed/browser-hello").at(0);
    EXPECT_FALSE(hello["headers"].contains("x-corvane-native-machine-proof"));
    EXPECT_EQ(hello["verdict"], "no_route");  // the bearer check passed
}

TEST_F(CoreRequest, TheCoreRefusesAProfileItDidNotApproveForThisMachine) {
    // The actuator holds an approved profile the vault never approved for this machine.
    services.approvedProfile = [](const PeerIdentity&, const std::string&, const std::string&) {
        return std::optional<Json>(Json::object());
    };
    // The lookup now approves whatever it is asked, so these requests pass the local check and
    // only the core can refuse them.
    Json otherProfile = kServices;
    otherProfile["client_profile_id"] = "profile-2";
    Json otherActor = kServices;
    otherActor["local_channel_actor_id"] = "actor-2";
    for (const Json& request : {otherProfile, otherActor}) {
        EXPECT_EQ(thrownError([&] { send(request); }), "CorvaneRequesterRuntime#403") << request.dump();
        // The proof verifies although the request is refused: a valid signature shows which
        // machine is asking, and the approval of the profile is a separate check.
        EXPECT_EQ(received("/v1/services").back()["proof"], "verified");
        EXPECT_EQ(received("/v1/services").back()["verdict"], "profile_not_approved");
    }
    // The approved pair still works, so the refusals above came from the ids and not from the
    // replaced lookup.
    EXPECT_EQ(send(kServices)["authorized"], true);
}

TEST_F(CoreRequest, IntegersBeyondTwoToThe53VerifyAtTheCoreAsSent) {
    // The extremes of both 64-bit types, and 2^53 + 1 = 9007199254740993, the first positive
    // integer a double cannot hold. Passed through a double it would become 9007199254740992, and
    // the signed and sent bodies would differ.
    const Json body{{"largest", std::numeric_limits<std::uint64_t>::max()},
                    {"smallest", std::numeric_limits<std::int64_t>::min()},
                    {"next", (std::int64_t{1} << 53) + 1}};
    EXPECT_EQ(send(Json{{"capability", "mcp"}, {"method", "POST"}, {"path", "/v1/vault/records/search"}, {"body", body},
                        {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}})["authorized"],
              true);
    const Json entry = received("/v1/vault/records/search").at(0);
    EXPECT_EQ(entry["proof"], "verified");
    // Compared as text, because parsing it again could hide a changed digit.
    EXPECT_EQ(entry["body_text"], body.dump());
}

TEST_F(CoreRequest, ARefusedRegistrationSendsNothing) {
    ledgerRefusal = "grant_proof_already_seen";
    const CorvaneError error = testing::thrownCorvaneError([&] {
        send(Json{{"capability", "mcp"}, {"method", "POST"}, {"path", "/v1/vault/secret-actions/browser-password"},
                  {"body", {{"action", "fill"}}}, {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}});
    });
    // The ledger's own error does not reach the caller; it arrives as 69, with the same reason
    // code as a profile that is not admitted.
    EXPECT_TRUE(isRequesterRuntimeError(error, 69));
    EXPECT_EQ(requesterRuntimeRequestFailureReply(error)["reason_code"], "channel_not_admitted");
    // Registration comes before sending. In the other order the core could act on a grant that
    // this machine's ledger had refused.
    EXPECT_TRUE(received("/v1/vault/secret-actions/browser-password").empty());
}

TEST_F(CoreRequest, RefusalsBeforeAnyTraffic) {
    // Each case brings its own peer, so the loop calls the function directly; send would put in
    // the fixture's peer. A malformed request gives 63, and a route or peer that is not allowed
    // gives 64.
    struct Case {
        const char* name;
        Json request;
        PeerIdentity peerRecord;
        std::string error;
    } cases[] = {
        {"extra key", Json{{"capability", "browser"}, {"method", "GET"}, {"path", "/v1/machine-seed/browser-x"}, {"headers", Json::object()}},
         peer, "CorvaneRequesterRuntime#63"},
        {"method not text", Json{{"capability", "browser"}, {"method", 1}, {"path", "/v1/machine-seed/browser-x"}}, peer,
         "CorvaneRequesterRuntime#63"},
        {"off the list", Json{{"capability", "browser"}, {"method", "GET"}, {"path", "/v1/services"}}, peer,
         "CorvaneRequesterRuntime#64"},
        {"peer not over authenticated XPC",
         Json{{"capability", "browser"}, {"method", "GET"}, {"path", "/v1/machine-seed/browser-x"}},
         PeerIdentity{.transport = "socket"}, "CorvaneRequesterRuntime#64"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownError([&] { requesterRuntimeCoreRequest(c.request, configPath, c.peerRecord, session, services); }),
                  c.error)
            << c.name;
    }
    // The session's challenge was not sent either, so these checks come before the opening.
    EXPECT_TRUE(core.journal().empty());

    std::filesystem::remove(configPath);
    const CorvaneError missing = testing::thrownCorvaneError([&] { send(kServices); });
    // A missing configuration keeps the domain of the file error instead of the runtime's own, and
    // its reply has no reason code.
    EXPECT_EQ(missing.domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(requesterRuntimeRequestFailureReply(missing), (Json{{"authorized", false}, {"error", "requester request failed"}}));
}

TEST_F(CoreRequest, BodyIsSentOnlyWhenAnObjectButAlwaysSigned) {
    // An array body is signed but not sent: the core's rebuilt digest differs and it refuses.
    Json request = kServices;
    request["method"] = "POST";
    request["path"] = "/v1/vault/records/search";
    request["body"] = Json::array({1});
    EXPECT_EQ(thrownError([&] { send(request); }), "CorvaneRequesterRuntime#403");
    const Json entry = received("/v1/vault/records/search").at(0);
    EXPECT_EQ(entry["body_text"], "");
    // The proof covers [1] while the core received empty text, so it is the body check that fails,
    // not the signature.
    EXPECT_EQ(entry["proof"], "proof_body");
}

TEST_F(CoreRequest, WithoutCustodyTheSessionIsNotOpened) {
    secure_enclave::setUnavailableForTesting(true);
    // An EXPECT and not an ASSERT, so that a failure here still reaches the next line, which makes
    // the enclave available again for later tests.
    EXPECT_EQ(thrownError([&] { send(kServices); }), "CorvaneRequesterRuntime#62");
    secure_enclave::setUnavailableForTesting(false);
    EXPECT_TRUE(core.journal().empty());
}

TEST(CoreRequestWithoutEnrollment, EveryRequestIs62) {
    testing::TemporaryHome home;
    RequesterMachineSession session;
    EXPECT_EQ(thrownError([&] {
                  // The request is not even an object and the configuration file does not exist,
                  // yet the answer is 62: enrollment is looked at before either of them.
                  requesterRuntimeCoreRequest(Json::array(), home.path() + "/none.json", PeerIdentity{}, session, {});
              }),
              "CorvaneRequesterRuntime#62");
}

class CoreRequestOverHTTPS : public testing::EnrolledMachineWithCore {
protected:
    // With true the fixture starts the core over HTTPS and makes its CA the trust anchor. The
    // fixture's destructor clears that anchor again.
    CoreRequestOverHTTPS() : EnrolledMachineWithCore(true) {}
};

TEST_F(CoreRequestOverHTTPS, SessionAndProofVerifiedThroughTheTestCA) {
    ASSERT_TRUE(core.url().starts_with("https://127.0.0.1:"));
    EXPECT_EQ(send(kServices)["authorized"], true);
    EXPECT_EQ(received("/v1/services").at(0)["proof"], "verified");
    // Without the test CA the same core is not trusted.
    setRequesterRuntimeTrustAnchorForTesting(std::nullopt);
    // Dropping the session makes the next send start with the challenge, so the failed trust shows
    // as a session that cannot be opened.
    session = RequesterMachineSession{};
    EXPECT_EQ(thrownError([&] { send(kServices); }), "CorvaneRequesterRuntime#62");
}

}  // namespace
}  // namespace corvane
