#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "actuator/browser_channel/codex_browser_actuator.hpp"
#include "actuator/browser_channel/native_action_actuator.hpp"
#include "actuator/exact_use/exact_use_toolchain.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "platform/paths/paths.hpp"
#include "tests/actuator/browser_channel/delivery_job_poller_fixture.hpp"

namespace corvane {
namespace {

constexpr const char* kGenerated = "Gen-9f!x";

// Reads the file as raw bytes, since a pin has to match its exact content. A file that cannot be
// opened yields the digest of empty input, not an error. The parentheses around the first iterator
// keep the declaration from being parsed as a function.
std::string fileDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return sha256Hex(std::string_view(bytes));
}

// Both the identifier and the team must match, and whitespace around the identifier is ignored. An
// identity that is plain text, or absent altogether, has to give false rather than throw.
TEST(InAppAgentIdentity, OnlyTheRecordedIdentifierAndTeamOfTheInAppAgent) {
    const auto profile = [](const Json& identity) {
        return Json{{"caller_guard", {{"stable_macos_signing_identity", identity}}}};
    };
    EXPECT_TRUE(callerGuardNamesInAppAgent(profile({{"identifier", " com.openai.codex\n"}, {"team_identifier", "2DC432GLL2"}})));
    EXPECT_FALSE(callerGuardNamesInAppAgent(profile({{"identifier", "com.openai.codex"}, {"team_identifier", "OTHERTEAM1"}})));
    EXPECT_FALSE(callerGuardNamesInAppAgent(profile({{"identifier", "com.openai.other"}, {"team_identifier", "2DC432GLL2"}})));
    EXPECT_FALSE(callerGuardNamesInAppAgent(profile("com.openai.codex")));
    EXPECT_FALSE(callerGuardNamesInAppAgent(Json{{"caller_guard", Json::object()}}));
}

// A caller that is not the in-app agent: its connection's native-action poller starts, the in-app
// one stays idle.
class OrdinaryAgentPollers : public testing::DeliveryJobPollers {};

TEST_F(OrdinaryAgentPollers, OnlyTheNativeActionPollerStarts) {
    CorvaneCodexBrowserActuator codex(configPath, peer);
    CorvaneNativeActionActuator native(configPath, peer);
    codex.start("profile-1", "actor-1");
    native.start("profile-1", "actor-1");
    EXPECT_FALSE(codex.polling());
    EXPECT_TRUE(native.polling());
    clock->advanceMilliseconds(250);
    // Waiting for the native request first gives the zero below its meaning: polling was under way
    // by the time the other queue is checked.
    ASSERT_TRUE(testing::eventually([&] { return nextRequests("native-action") == 1; }));
    EXPECT_EQ(nextRequests("codex-browser"), 0U);
}

// Both pollers of the in-app agent's connection, started by its first authorized request.
class InAppAgentPollers : public testing::DeliveryJobPollers {
protected:
    InAppAgentPollers() : DeliveryJobPollers(true) {}
};

TEST_F(InAppAgentPollers, ALaterRequestFindsThemPollingAndReadsNothingAgain) {
    CorvaneCodexBrowserActuator codex(configPath, peer);
    CorvaneNativeActionActuator native(configPath, peer);
    codex.start("profile-1", "actor-1");
    native.start("profile-1", "actor-1");
    ASSERT_TRUE(codex.polling());
    ASSERT_TRUE(native.polling());

    // Held here, the lifecycle lock stops any read of the record: a start that reads it again
    // cannot return until the lock goes.
    std::atomic<bool> returned{false};
    // Declared outside the locked block so that the join comes after the lock is released. If a
    // start does wait for the lock, the expectation fails and the thread can still finish, instead
    // of the test hanging in join.
    std::thread later;
    {
        std::lock_guard<std::mutex> reading(requesterLifecycleLock());
        later = std::thread([&] {
            codex.start("profile-1", "actor-1");
            native.start("profile-1", "actor-1");
            returned = true;
        });
        EXPECT_TRUE(testing::eventually([&] { return returned.load(); }));
    }
    later.join();
    EXPECT_TRUE(codex.polling());
    EXPECT_TRUE(native.polling());
}

// The in-app agent's stand-in runs the controller; the browser executor is a pinned stand-in that
// reports a generated password, and the controller profile's DevTools endpoint is recorded.
class InAppAgentPoller : public testing::DeliveryJobPollers {
protected:
    InAppAgentPoller() : DeliveryJobPollers(true) {}

    // The base setup runs first because the rest works on the home directory and the core. The
    // pins come after both toolchain files are in place, as they are digests of those files;
    // changing a file later would leave its pin out of date.
    void SetUp() override {
        DeliveryJobPollers::SetUp();
        paths::ensureDirectory(home.applicationSupport() + "/DevTools Chrome Profile", 0700);
        testing::writeTextFile(home.applicationSupport() + "/DevTools Chrome Profile/DevToolsActivePort",
                               "9222\n/devtools/browser/kit\n");
        std::filesystem::copy_file(CORVANE_TEST_CHILD_PROBE_PATH, toolchain.file("corvane-node"));
        testing::writeTextFile(toolchain.file("corvane-browser-actuator.mjs"),
                               std::string("// print {\"runner_result\":{\"generated_password\":\"") + kGenerated +
                                   "\",\"filled\":true}}\n");
        pinToolchainForTesting(UseToolchainPinsForTesting{toolchain.path(), fileDigest(toolchain.file("corvane-node")),
                                                          fileDigest(toolchain.file("corvane-browser-actuator.mjs"))});
        core.control("POST", "/_dev/vault/items",
                     Json{{"item_id", "item_site"}, {"value", "old site välue"}, {"item_revision", 5},
                          {"safe_metadata", {{"site", "example.test"}}}});
    }
    // The pins are set through a free function and outlast the fixture object, so they are cleared
    // here to keep later tests from using this test's directory.
    void TearDown() override { pinToolchainForTesting(std::nullopt); }

    // The agent asks for a new password on the site; the core queues the in-app job.
    void requestGeneratedPassword() {
        send(Json{{"capability", "mcp"},
                  {"method", "POST"},
                  {"path", "/v1/vault/secret-actions/browser-password"},
                  {"body",
                   {{"action", "create_password"},
                    {"browser_context", {{"driver", "codex_in_app_browser"}, {"top_level_origin", "https://example.test"}}}}},
                  {"client_profile_id", "profile-1"},
                  {"local_channel_actor_id", "actor-1"}});
    }

    testing::TemporaryDirectory toolchain;
    // Constructed before SetUp runs, so it exists before the toolchain is pinned. Members are
    // destroyed in reverse order, so it is gone before the toolchain directory.
    CorvaneCodexBrowserActuator poller{configPath, peer};
};

TEST_F(InAppAgentPoller, StartsForTheInAppAgentAloneAndPollsItsOwnQueue) {
    poller.start("profile-1", "actor-1");
    ASSERT_TRUE(poller.polling());
    clock->advanceMilliseconds(250);
    ASSERT_TRUE(testing::eventually([&] { return nextRequests("codex-browser") == 1; }));
    EXPECT_EQ(received("/v1/machine-seed/delivery-jobs/codex-browser/next")[0]["raw_query"], "timeout_ms=0");

    // Two profiles that both name this caller leave it unclear whose jobs these are.
    approve({approvedProfile(), approvedProfile()});
    // A new actuator is needed because one that is already polling does not read the changed
    // record on another start.
    CorvaneCodexBrowserActuator ambiguous(configPath, peer);
    ambiguous.start("profile-1", "actor-1");
    EXPECT_FALSE(ambiguous.polling());
}

// The poller is never started here; one action is processed by a direct call, so the clock need
// not move and the core's records are complete when the call returns.
TEST_F(InAppAgentPoller, AGeneratedPasswordIsWrittenBackThenAcknowledged) {
    requestGeneratedPassword();
    poller.processNextAction();

    const Json all = jobs();
    ASSERT_EQ(all["writebacks"].size(), 1U) << outcomes();
    EXPECT_EQ(all["writebacks"][0]["value_sha256"], sha256Hex(std::string_view(kGenerated)));
    ASSERT_EQ(all["acknowledgements"].size(), 1U) << outcomes();
    const Json ack = all["acknowledgements"][0]["body"];
    EXPECT_EQ(ack["status"], "inject_delivered");
    EXPECT_EQ(ack["details"]["runner_transport"], "exact_use_actuator");
    // The whole acknowledgement is searched as text, so the password may not appear in any field,
    // however deeply nested.
    EXPECT_EQ(ack.dump().find(kGenerated), std::string::npos);

    // The writeback reached the core before the acknowledgement.
    const std::string jobID = all["served"][0]["job_id"];
    std::vector<std::string> order;
    for (const Json& entry : core.journal()) {
        const std::string path = entry["path"].is_string() ? entry["path"].get<std::string>() : "";
        // Keeps the last path segment of this job's requests, so a path ending in "/writeback"
        // becomes "writeback". Entries without a text path were turned into an empty string above
        // and drop out here.
        if (path.starts_with("/v1/machine-seed/delivery-jobs/" + jobID)) order.push_back(path.substr(path.rfind('/') + 1));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"writeback", "ack"}));
}

// The limit is three attempts. With two failures the third attempt succeeds and the job is
// delivered; with three failures none is left and the job fails. Either way the core sees three
// writebacks, and their bodies must be equal.
TEST_F(InAppAgentPoller, AWritebackIsRetriedIdenticallyAFewTimesBeforeTheJobFails) {
    struct Case {
        int failures;
        const char* status;
    };
    for (const Case c : {Case{2, "inject_delivered"}, Case{3, "inject_failed"}}) {
        SCOPED_TRACE(c.failures);
        // The core keeps its records across both cases, so the earlier count serves as the index
        // of this case's acknowledgement.
        const std::size_t before = jobs()["acknowledgements"].size();
        core.control("POST", "/_dev/delivery-jobs/writeback-failures", Json{{"count", c.failures}});
        requestGeneratedPassword();
        poller.processNextAction();

        const Json all = jobs();
        ASSERT_EQ(all["acknowledgements"].size(), before + 1) << outcomes();
        const std::string jobID = all["acknowledgements"][before]["job_id"];
        std::vector<Json> bodies;
        for (const Json& entry : core.journal()) {
            // The journal still holds the other case's writebacks, so they are picked by job id.
            if (entry["path"] == "/v1/machine-seed/delivery-jobs/" + jobID + "/writeback") bodies.push_back(entry["body"]);
        }
        ASSERT_EQ(bodies.size(), 3U);
        EXPECT_EQ(bodies[0], bodies[1]);
        EXPECT_EQ(bodies[1], bodies[2]);
        const Json ack = all["acknowledgements"][before]["body"];
        EXPECT_EQ(ack["status"], c.status);
        if (c.failures == 3) {
            // The details are compared as a whole, so an added field, such as one carrying the
            // generated value, would fail the test.
            EXPECT_EQ(ack["details"], (Json{{"delivery_action", "browser_secret_runner"},
                                            {"native_actuator", true},
                                            {"secret_returned", false}}));
        }
    }
}

}  // namespace
}  // namespace corvane
