/*
 * Follows a secret action along its whole path: an agent's request makes the core queue a delivery
 * job, the actuator fetches it, turns its payload into an authorized one, verifies the proof and,
 * for a run bundle, executes it and acknowledges the result. The order matters, since fetching
 * takes a job off the queue and executing spends its authorization. The core's /_dev/delivery-jobs
 * view shows the acknowledgements and refusals that the replies do not.
 */
#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/core_channel/native_exact_use_proof.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/exact_use/exact_use_execution.hpp"
#include "actuator/exact_use/exact_use_proof_verification.hpp"
#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/paths/paths.hpp"
#include "tests/actuator/core_channel/delivery_job_fixture.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

constexpr const char* kNextNativeJob = "/v1/machine-seed/delivery-jobs/native-action/next";

class DeliveryJobChain : public testing::DeliveryJobCore {
protected:
    Json nextNativeJob() {
        // The timeout of 0 asks the core not to wait for work, so an empty queue gives a null job
        // at once. A job that is returned is used up by this call.
        return send(Json{{"capability", "native_action_actuator"}, {"method", "GET"}, {"path", kNextNativeJob},
                         {"query", {{"timeout_ms", 0}}}})["result"]["delivery_job"];
    }
};

TEST_F(DeliveryJobChain, ARunBundleTheCoreDeliversRunsOnceWithTheVaultValueRedacted) {
    requestRunBundle(runBundleBody(tool()));
    const Json job = nextNativeJob();
    ASSERT_TRUE(job.is_object()) << core.control("GET", "/_dev/delivery-jobs").dump();
    EXPECT_TRUE(nextNativeJob().is_null()) << "a job is served once";
    EXPECT_EQ(job["envelope"]["kind"], "native_exact_package_payload");

    const std::string jobID = job["job_id"];
    // The job id goes into the authorization and again into the verification below, so both must
    // be given the id of the job that was fetched.
    const Json authorized = helperAuthorizedExactUsePayload(job["envelope"]["payload"], jobID, nullptr);
    EXPECT_EQ(thrownError([&] { useVerifyExactUseProof(authorized, jobID, std::nullopt); }), "");

    const ExactUseExecutionJob exactUse{jobID, authorized, {}};
    const ExactUseExecutionReply reply = executeExactUse(exactUse);
    EXPECT_EQ(reply.exitCode, 0);
    EXPECT_EQ(reply.details["exit_code"], 0);
    // The tool's output contains the vault value, and only that part is replaced; the text around
    // it comes through unchanged.
    EXPECT_EQ(reply.details["command_output"]["stdout"], "same\ndb=[REDACTED]\n");

    // Started after the first run, so a matching line can come only from the second.
    testing::LogCapture capture;
    // The caller sees just a general lifecycle error; that the authorization was spent can be read
    // only in the log, as CorvaneExactUse#40.
    EXPECT_EQ(thrownError([&] { executeExactUse(exactUse); }), "CorvaneRequesterLifecycle#1");
    EXPECT_TRUE(capture.contains("stage=command_not_delivered check=exact_use_execute_CorvaneExactUse#40"))
        << "the second run of one authorization is refused as spent";

    // The acknowledgement passes on the details of the run, in which the value is already
    // redacted.
    send(Json{{"capability", "native_action_actuator"}, {"method", "POST"},
              {"path", "/v1/machine-seed/delivery-jobs/" + jobID + "/ack"},
              {"body", {{"status", "inject_delivered"}, {"message", nullptr}, {"details", reply.details}}}});
    const Json acknowledgements = core.control("GET", "/_dev/delivery-jobs")["acknowledgements"];
    ASSERT_EQ(acknowledgements.size(), 1U);
    EXPECT_EQ(acknowledgements[0]["job_id"], jobID);
}

TEST_F(DeliveryJobChain, AnInAppLoginTheCoreDeliversIsAuthorizedForTheItemOfItsSite) {
    // Chrome writes this file with its debugging port on the first line and the browser's path on
    // the second. It has to exist before the payload is authorized, because the endpoint with port
    // 9222 checked below is resolved from it.
    paths::ensureDirectory(home.applicationSupport() + "/DevTools Chrome Profile", 0700);
    testing::writeTextFile(home.applicationSupport() + "/DevTools Chrome Profile/DevToolsActivePort",
                           "9222\n/devtools/browser/kit\n");
    core.control("POST", "/_dev/vault/items",
                 Json{{"item_id", "item_site"}, {"value", kVaultValue}, {"item_revision", 5},
                      {"safe_metadata", {{"site", "example.test"}}}});
    // The request names no item. The core has to find one from the page's origin:
    // login.example.test lies under the site example.test, so item_site is chosen.
    send(Json{{"capability", "mcp"}, {"method", "POST"}, {"path", "/v1/vault/secret-actions/browser-password"},
              {"body",
               {{"action", "login"},
                {"browser_context", {{"driver", "codex_in_app_browser"}, {"top_level_origin", "https://login.example.test"}}}}},
              {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}});
    // Browser jobs are fetched with their own capability and path, apart from the native ones.
    const Json job = send(Json{{"capability", "codex_browser_actuator"}, {"method", "GET"},
                               {"path", "/v1/machine-seed/delivery-jobs/codex-browser/next"},
                               {"query", {{"timeout_ms", 0}}}})["result"]["delivery_job"];
    ASSERT_TRUE(job.is_object()) << core.control("GET", "/_dev/delivery-jobs").dump();
    // The driver name in the request, codex_in_app_browser, reaches the job as a different target
    // context.
    EXPECT_EQ(job["envelope"]["payload"]["destination_context"]["target_context"], "codex_app_browser");

    const std::string jobID = job["job_id"];
    const Json authorized = helperAuthorizedExactUsePayload(job["envelope"]["payload"], jobID, nullptr);
    EXPECT_EQ(authorized.at("authorized_open_request").at("package").at("item_id"), "item_site");
    EXPECT_EQ(authorized.at("browser_controller_destination").at("resolved_cdp_endpoint").at("port"), 9222);
    EXPECT_EQ(thrownError([&] { useVerifyExactUseProof(authorized, jobID, std::nullopt); }), "");
    EXPECT_TRUE(nextNativeJob().is_null()) << "a browser job is not a native action";
}

TEST_F(DeliveryJobChain, TheCoreQueuesNothingForAnItemItsVaultLacks) {
    Json body = runBundleBody(tool());
    // Only the item id is changed, so the rest of the bundle cannot be the cause of the refusal.
    body["bindings"][0]["item_id"] = "item_missing";
    requestRunBundle(body);
    EXPECT_TRUE(nextNativeJob().is_null());
    // The actuator sees just an empty queue; the refusal is recorded at the core.
    const Json refusals = core.control("GET", "/_dev/delivery-jobs")["refusals"];
    ASSERT_EQ(refusals.size(), 1U);
}

}  // namespace
}  // namespace corvane
