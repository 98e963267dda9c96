/*
 * Follows a changed password from its granted job to the vault: the value is sealed for the job, a
 * signed body is built from it and posted to the core, which checks it and stores the item's next
 * revision. The fixture gives this Mac the vault's custody and supplies jobs, sealed values and a
 * channel after its hello. Two tests post the body themselves, by the browser route and the
 * delivery-job route. The other two go through storeBrowserWriteback, which works from the job in
 * the claim cache and keeps the signed body there for a repeat.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actuator/browser_channel/browser_writeback_store.hpp"
#include "actuator/browser_channel/writeback_body.hpp"
#include "actuator/core_channel/core_request.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/exact_use/writeback_protection.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "tests/actuator/browser_channel/browser_service_fixture.hpp"
#include "tests/support/development_vault_custody.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using testing::answerOf;

constexpr const char* kItem = "item_site";
// Holds a letter outside ASCII, so the hash comparisons also show that the text comes through
// sealing and opening byte for byte.
constexpr const char* kNewValue = "new site välue";
// How long the test's jobs stay live: far beyond anything the test waits for.
constexpr std::int64_t kJobLifetimeMillis = 600000;

// The same reply is expected for an unbound request and for a post the core rejects; the check
// named in the log tells them apart.
Json storeRefusal() {
    return Json{{"authorized", false},
                {"error", "browser action was not authorized"},
                {"reason_code", "browser_action_not_delivered"}};
}

// The browser service with a Mac whose lifecycle record and exact-use custody both name the
// development core's vault and its signer device: a job the core grants with a writeback plan can
// be protected here, its body signed here and its revision checked and stored there.
class BrowserWriteback : public testing::BrowserServiceTest {
protected:
    // The base constructor stored the record and bound the authorizer before the vault's signer
    // fields were known. Both steps are repeated once those fields are copied in, or the stored
    // record and the core's authorizer would not agree with the custody that signs here.
    void SetUp() override {
        initializeRequesterProcessConstants();
        // The record names the core's vault and its signer device, which signs the profile
        // authorizations too.
        const Json vault = testing::holdDevelopmentVaultCustody(core, custody, record, kSeededMachineId, kTenant);
        for (const char* key : {"vault_id", "signer_device_id", "signer_key_id", "signer_key_fingerprint",
                                "signer_public_key"}) {
            record[key] = vault[key];
        }
        storeRequesterLifecycleRecordAtomically(record);
        bindAuthorizer();
        // Revision 2 is the starting point: the planned writeback becomes revision 3, which the
        // first test looks for.
        core.control("POST", "/_dev/vault/items",
                     Json{{"item_id", kItem}, {"value", "site välue"}, {"item_revision", 2},
                          {"safe_metadata", {{"site", "example.test"}}}});
    }

    // A generated password's job the core granted for the site item, with the writeback plan of
    // its next revision: the job as the channel keeps it.
    Json grantedJob() {
        // The core returns the payload with its writeback plan, so the job is built from that
        // answer and not from the request. The proof is added here, with a fresh nonce and the
        // same ten minutes of life that the job gets.
        const Json granted = core.control(
            "POST", "/_dev/browser-actions/jobs",
            Json{{"payload",
                  {{"request_id", "req-browser-1"},
                   {"browser_action", "generate_password"},
                   {"field_name", "password"},
                   {"item_id", kItem},
                   {"item_revision", 2},
                   {"kind", "login"},
                   {"title", "Example"},
                   {"safe_metadata", {{"site", "example.test"}}}}},
                 {"plan_writeback", true}});
        Json payload = granted["payload"];
        payload["exact_use_proof"] = Json{{"type", "corvane.native_exact_use_proof.v1"},
                                          {"nonce", randomNonceHex()},
                                          {"expires_at_epoch_ms", clock.nowMilliseconds() + kJobLifetimeMillis}};
        return Json{{"job_id", granted["job_id"]},
                    {"payload", payload},
                    {"expires_at_epoch_ms", clock.nowMilliseconds() + kJobLifetimeMillis}};
    }

    // The value sealed by the exact-use engine for the job, as protectWriteback returns it after
    // the released action's writeback authorization.
    Json protectedValue(const Json& job) {
        // The authorization must be in the ledger before the value is protected, and for the same
        // payload, job id and context that the protect call passes.
        const Json& payload = job["payload"];
        useWritebackAuthorizationLedger().registerAuthorization(payload["exact_use_proof"], payload,
                                                                job["job_id"].get<std::string>(), context);
        Json plan = payload["writeback_plan"];
        plan["field_name"] = payload["field_name"];
        return useProtectWriteback(Json{{"plaintext", kNewValue},
                                        {"plan", plan},
                                        {"job_id", job["job_id"]},
                                        {"execution_payload", payload},
                                        {"observed_browser_context", context}})["protected_package"];
    }

    // A local channel after a successful hello, once the worker's own first hello enrolled the
    // browser companion.
    std::shared_ptr<CorvaneBrowserActuator> helloedActuator() {
        // The first hello, made by the worker over the socket, leaves the browser enrolled in the
        // record; the local channel's own hello depends on that and therefore comes second.
        serve();
        const std::vector<Json> replies =
            callAsWorker({{"browserHello:withReply:", Json{{"type", "hello"}, {"browser_channel_id", "c0"}}}});
        EXPECT_EQ(replies.size(), 1u);
        auto actuator = localActuator();
        testing::LogCapture capture;
        const Json hello = answerOf(*actuator, &CorvaneBrowserActuator::browserHello,
                                Json{{"type", "hello"}, {"browser_channel_id", "c1"}});
        EXPECT_EQ(hello.value("type", ""), "hello_ack") << Json(capture.lines()).dump();
        // The fixture's destructor unregisters only the actuators its listener made, so this one
        // is taken out of the shared registry here. It keeps its identity and claim cache, which
        // the tests go on to use.
        RequesterBrowserChannelRegistry::shared().unregisterChannel(actuator.get());
        return actuator;
    }

    testing::ExactUseCustodyKit custody;
    // Used for the authorization, the sealing, the signed body and the store request, which have
    // to agree on it.
    Json context{{"top_level_origin", "https://example.test"}, {"frame_id", 0}};
};

TEST_F(BrowserWriteback, TheCoreVerifiesTheSignedRevisionAndStoresItAsTheItemsNextRevision) {
    const Json job = grantedJob();
    const Json body = browserActuatorFinalizeWritebackBody(protectedValue(job), job["payload"], context);

    const std::string path = "/v1/machine-seed/browser-actions/" + job["job_id"].get<std::string>() + "/writeback";
    // No hello is needed for this step: the body is already built, and the actuator only carries
    // it to the core.
    auto actuator = localActuator();
    const Json reply = actuator->browserCoreRequest("POST", path, Json::object(), body);
    EXPECT_EQ(reply["result"], (Json{{"stored", true}}));
    const std::vector<Json> entries = received(path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["verdict"], "browser_writeback_stored") << entries[0]["writeback"].dump();
    // The hash of the plain text shows that the core opened the sealed package.
    EXPECT_EQ(entries[0]["writeback"]["value_sha256"], sha256Hex(std::string_view(kNewValue)));

    const Json vaultItems = core.control("GET", "/_dev/vault/items");
    for (const Json& item : vaultItems["items"]) {
        if (item["item_id"] == kItem) {
            EXPECT_EQ(item["item_revision"], 3) << "the item moved to the written revision";
        }
    }

    // The same body under another job's source is refused: the proof names the request it answered.
    Json other = core.control("POST", "/_dev/browser-actions/jobs",
                              Json{{"payload", Json{{"request_id", "req-other"}, {"item_id", kItem}, {"item_revision", 2},
                                                    {"field_name", "password"}}},
                                   {"plan_writeback", true}});
    const std::string otherPath = "/v1/machine-seed/browser-actions/" + other["job_id"].get<std::string>() + "/writeback";
    // The other job names the same item, revision and field, so its own id and request are what
    // the body fails to match. The call throws, yet the core still lists the post with its reason.
    EXPECT_THROW(actuator->browserCoreRequest("POST", otherPath, Json::object(), body), CorvaneError);
    EXPECT_EQ(received(otherPath).at(0)["writeback"]["reason"], "writeback_binding");
}

// The same kind of body must be accepted on the route for delivery jobs. The core queues the
// payload under "codex-browser", the test fetches it through the core channel and then posts to
// that job's own path.
TEST_F(BrowserWriteback, AnInAppJobsBodyIsStoredOnTheDeliveryJobRoute) {
    Json job = grantedJob();
    core.control("POST", "/_dev/delivery-jobs", Json{{"capability", "codex-browser"}, {"payload", job["payload"]}});
    auto actuator = localActuator();
    RequesterMachineSession session;
    auto send = [&](const std::string& method, const std::string& path, const Json& query, const Json& body) {
        return requesterRuntimeCoreRequest(Json{{"capability", "codex_browser_actuator"},
                                                {"method", method},
                                                {"path", path},
                                                {"query", query},
                                                {"body", body}},
                                           configPath, actuator->peer(), session, requesterProcessCoreChannelServices());
    };
    const Json served = send("GET", "/v1/machine-seed/delivery-jobs/codex-browser/next", Json{{"timeout_ms", 0}},
                             nullptr)["result"]["delivery_job"];
    ASSERT_TRUE(served.is_object());
    // The id the core served has to replace the granted one before the value is sealed, because
    // the ledger entry, the protect call and the path of the post all use it.
    job["job_id"] = served["job_id"];

    const std::string path = "/v1/machine-seed/delivery-jobs/" + job["job_id"].get<std::string>() + "/writeback";
    const Json body = browserActuatorFinalizeWritebackBody(protectedValue(job), job["payload"], context);
    EXPECT_EQ(send("POST", path, Json::object(), body)["result"], (Json{{"stored", true}}));
    const std::vector<Json> entries = received(path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["verdict"], "delivery_job_writeback");
    EXPECT_EQ(entries[0]["writeback"]["value_sha256"], sha256Hex(std::string_view(kNewValue)));
}

TEST_F(BrowserWriteback, ARepeatedStorePostsTheIdenticalBodyWithoutProfileOrActor) {
    auto actuator = helloedActuator();
    const Json job = grantedJob();
    actuator->claimCache().put(job);
    const std::string jobID = job["job_id"];
    // The id is padded with a space and a newline to show that it is trimmed before the lookup.
    // The package is sealed once, and both calls send this same request.
    const Json request{{"job_id", " " + jobID + "\n"}, {"protected_package", protectedValue(job)}, {"browser_context", context}};
    const std::string path = "/v1/machine-seed/browser-actions/" + jobID + "/writeback";

    // The first post fails at the core; the second, with the same kept body, is stored.
    core.script(Json{{"path", path}, {"status", 503}, {"body", {{"error", "unavailable"}}}});
    testing::LogCapture capture;
    // A rejected post leaves the signed body in the cache, and the second call sends that one
    // instead of signing again.
    EXPECT_EQ(answerOf(*actuator, &CorvaneBrowserActuator::storeBrowserWriteback, request), storeRefusal());
    EXPECT_TRUE(capture.contains("stage=browser_action_not_delivered check=core_writeback_rejected"));
    const Json stored = answerOf(*actuator, &CorvaneBrowserActuator::storeBrowserWriteback, request);
    EXPECT_EQ(stored, (Json{{"authorized", true}, {"result", {{"stored", true}}}}));

    const std::vector<Json> posts = received(path);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0]["body_text"], posts[1]["body_text"]) << "the same revision, nonce and signature";
    EXPECT_EQ(posts[1]["verdict"], "browser_writeback_stored") << posts[1]["writeback"].dump();
    EXPECT_EQ(posts[0]["body"]["browser_context"], context);
    EXPECT_EQ(actuator->claimCache().writebackBody(jobID), posts[0]["body"]);
    EXPECT_TRUE(actuator->claimCache().get(jobID).has_value()) << "the job stays until its acknowledgement";
    // Gives the next check its weight: the channel does know an actor, and the request still
    // leaves it out.
    EXPECT_TRUE(actuator->channelIdentity().approvedBrowserActorID.has_value());
    EXPECT_EQ(browserWritebackCoreRequest(jobID, posts[0]["body"]),
              (Json{{"capability", "browser"},
                    {"method", "POST"},
                    {"path", path},
                    {"query", Json::object()},
                    {"body", posts[0]["body"]}}))
        << "no profile or actor, though the hello set both";
}

// The cases start from one complete request and change the channel or a single part of it; each
// must fail the same check before a body is made.
TEST_F(BrowserWriteback, AStoreNotBoundToAJobThisChannelHoldsIsRefusedBeforeAnythingIsSigned) {
    auto fresh = localActuator();
    auto actuator = helloedActuator();
    Json job = grantedJob();
    const std::string jobID = job["job_id"];
    const Json package = protectedValue(job);
    actuator->claimCache().put(job);
    Json withoutPayload = job;
    withoutPayload["job_id"] = "job-without-payload";
    withoutPayload["payload"] = "payload";
    actuator->claimCache().put(withoutPayload);
    Json expired = job;
    expired["job_id"] = "job-expired";
    // Put in with one millisecond left and then aged by exactly that: at the expiry time itself
    // the job already counts as expired.
    expired["expires_at_epoch_ms"] = clock.nowMilliseconds() + 1;
    actuator->claimCache().put(expired);
    clock->advanceMilliseconds(1);

    const Json valid{{"job_id", jobID}, {"protected_package", package}, {"browser_context", context}};
    struct Case {
        const char* name;
        std::shared_ptr<CorvaneBrowserActuator> channel;
        Json request;
    };
    auto with = [&](const char* key, const Json& value) {
        Json changed = valid;
        changed[key] = value;
        return changed;
    };
    // The request must hold exactly its three keys: one more is refused just as one less is.
    Json extraKey = valid;
    extraKey["type"] = "writeback";
    Json missingKey = valid;
    missingKey.erase("browser_context");
    const std::vector<Case> cases{
        {"before the hello", fresh, valid},
        {"an extra key", actuator, extraKey},
        {"a missing key", actuator, missingKey},
        {"a blank job id", actuator, with("job_id", " \n")},
        {"a job id that is no text", actuator, with("job_id", 7)},
        {"a context that is no object", actuator, with("browser_context", "https://example.test")},
        {"a package given as text", actuator, with("protected_package", package.dump())},
        {"a job never delivered here", actuator, with("job_id", "job-unknown")},
        {"an expired job", actuator, with("job_id", "job-expired")},
        {"a job without an object payload", actuator, with("job_id", "job-without-payload")},
    };
    for (const Case& c : cases) {
        testing::LogCapture capture;
        EXPECT_EQ(answerOf(*c.channel, &CorvaneBrowserActuator::storeBrowserWriteback, c.request), storeRefusal()) << c.name;
        EXPECT_TRUE(capture.contains("stage=browser_action_not_delivered check=writeback_not_bound_to_authorized_action"))
            << c.name;
    }
    // A signed body is kept in the cache, so finding none there, and no post at the core, shows
    // that the refusals came earlier.
    EXPECT_FALSE(actuator->claimCache().writebackBody(jobID).has_value()) << "nothing was signed";
    EXPECT_TRUE(received("/v1/machine-seed/browser-actions/" + jobID + "/writeback").empty());

    // A package the job's plan does not name is refused when the body is built; nothing is kept.
    Json otherItem = package;
    // The package is still an object for a job the channel holds, so it passes the binding check
    // and fails only against the plan; the log therefore names the later check.
    otherItem["item_id"] = "item_other";
    testing::LogCapture capture;
    EXPECT_EQ(answerOf(*actuator, &CorvaneBrowserActuator::storeBrowserWriteback, with("protected_package", otherItem)),
              storeRefusal());
    EXPECT_TRUE(capture.contains("stage=browser_action_not_delivered check=core_writeback_rejected"));
    EXPECT_FALSE(actuator->claimCache().writebackBody(jobID).has_value());

    // The request itself is unchanged; without its claim it is refused like one for an unknown
    // job.
    actuator->claimCache().remove(jobID);
    EXPECT_EQ(answerOf(*actuator, &CorvaneBrowserActuator::storeBrowserWriteback, valid), storeRefusal())
        << "a job whose claim the acknowledgement removed";
}

}  // namespace
}  // namespace corvane
