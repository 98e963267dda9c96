/*
 * Drives the browser hello from the worker's message to the core's answer, through the served
 * connection or directly on a local actuator. A hello passes the message and admission checks
 * first, then finds or enrolls a browser profile, then asks the core, and after an acknowledgement
 * sets the channel identity and registers the actuator. The cases stop it at different points of
 * that path and check that the later steps left no trace. The registry is shared by the process,
 * so cases that register a local actuator take it out again.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "actuator/browser_channel/channel_registry.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/actuator/browser_channel/browser_service_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

constexpr const char* kHello = "browserHello:withReply:";

// Compares addresses, not channel ids, so another actuator that announced the same id does not
// count as this one.
bool registered(const std::shared_ptr<CorvaneBrowserActuator>& actuator) {
    for (const auto& channel : RequesterBrowserChannelRegistry::shared().live()) {
        if (channel.get() == actuator.get()) return true;
    }
    return false;
}

// The one answer expected for a hello refused before the core is asked about the channel. It does
// not tell the causes apart, so the cases below look for the cause in the log.
Json refusal() {
    return Json{{"authorized", false}, {"error", "browser hello was not authorized"}, {"reason_code", "browser_not_admitted"}};
}

using testing::answerOf;

class BrowserHello : public testing::BrowserServiceTest {
protected:
    // Enrolls the companion through one hello of the worker, as the first hello of a browser does.
    void enrollThroughWorker() {
        serve();
        const std::vector<Json> replies = callAsWorker({{kHello, Json{{"type", "hello"}, {"browser_channel_id", "c0"}}}});
        // A failed ASSERT leaves this helper and not the test that called it.
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(replies[0]["type"], "hello_ack") << replies[0].dump();
    }
};

TEST_F(BrowserHello, AWorkersFirstHelloEnrollsTheCompanionAnnouncesTheChannelAndRegistersIt) {
    // The five calls below share one connection and so one actuator, as the count of actuators
    // further down confirms. That is why the same context.clear is refused before the hello and
    // acknowledged after it.
    serve();
    const Json clear{{"type", "context.clear"}};
    const std::vector<Json> replies = callAsWorker({
        {"clearBrowserContext:withReply:", clear},
        {kHello, Json{{"type", " hello "}, {"browser_channel_id", "  channel-1 "}, {"force_refresh", 7}}},
        {"clearBrowserContext:withReply:", clear},
        {"parkBrowserAction:withReply:", Json::object()},
        {"openPackage:withReply:", Json::object()},
    });
    ASSERT_EQ(replies.size(), 5u);
    // The channel's contexts need its identity, which the hello sets.
    EXPECT_EQ(replies[0]["type"], "context_nack");
    EXPECT_EQ(replies[1], (Json{{"authorized", true},
                                {"type", "hello_ack"},
                                {"browser_channel_id", "channel-1"},
                                {"browser_action_ready", true}}));
    EXPECT_EQ(replies[2]["type"], "context_ack");
    // The operations still to come refuse in the channel's shapes.
    EXPECT_EQ(replies[3]["authorized"], false);
    EXPECT_EQ(replies[3]["reason_code"], "browser_action_not_delivered");
    EXPECT_EQ(keysOf(replies[4]), (std::set<std::string>{"authorized", "error"}));

    // The enrollment came first, as a requester-app connect of the browser companion.
    const std::vector<Json> connects = received("/v1/machine-seed/requester-apps/connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["verdict"], "enrollment_approved");
    const Json& connect = connects[0]["body"];
    const std::string profileID = connect["client_profile_id"];
    EXPECT_EQ(profileID.rfind("browser_", 0), 0u);
    // The prefix "browser_" takes 8 characters, which leaves 20 for the part that tells profiles
    // apart.
    EXPECT_EQ(profileID.size(), 28u);
    EXPECT_EQ(connect["requested_display_name"], "Corvane Google Chrome");
    EXPECT_EQ(connect["requested_profile"], "browser_companion");
    EXPECT_EQ(connect["requested_tags"], Json::array({"browser_companion"}));
    const Json& binding = connect["requested_metadata"]["native_browser_binding"];
    EXPECT_EQ(binding["expected_origin"], origin());
    EXPECT_EQ(binding["browser_runtime"], admission.authorizationScope());
    EXPECT_EQ(binding["runtime_digest"], record["requester_runtime_digest"]);
    // The digest is taken here from the worker file on disk, so the binding has to describe the
    // file that is really there and not a value copied from the record.
    EXPECT_EQ(binding["worker_sha256"], sha256Hex(testing::readFileBytes(workerPath)));

    // Then the eight-member hello.
    const std::vector<Json> hellos = received("/v1/machine-seed/browser-companion/hello");
    ASSERT_EQ(hellos.size(), 1u);
    const Json& hello = hellos[0]["body"];
    // The install identity is the first 32 hex digits of the SHA-256 of the machine id, a colon
    // and the extension origin. The channel id is no part of it, so the second worker below, on
    // channel-2, gets the same value. The version is sent as null because this hello gave none;
    // the later one sends "1.2".
    EXPECT_EQ(hello, (Json{{"browser_install_identity", sha256Hex(std::string(kSeededMachineId) + ":" + origin()).substr(0, 32)},
                           {"browser_channel_id", "channel-1"},
                           {"browser_name", "Google Chrome"},
                           {"profile_label", profileID},
                           {"extension_id", admission.extensionID},
                           {"extension_channel", "release"},
                           {"extension_version", nullptr},
                           {"native_host_name", "com.corvane.browser_host"}}));

    // The profile is in the record and the channel is registered under it.
    const Json profiles = activeRequesterLifecycle()["approved_profiles"];
    ASSERT_EQ(profiles.size(), 1u);
    // The id the core was asked to approve, the id in the stored record and the id in the channel
    // identity must be one and the same, and the stored binding must equal the one sent with the
    // connect.
    EXPECT_EQ(profiles[0]["client_profile_id"], profileID);
    EXPECT_EQ(profiles[0]["browser_binding"], binding);
    ASSERT_EQ(actuators().size(), 1u);
    EXPECT_TRUE(registered(actuators()[0]));
    const RequesterBrowserChannelIdentity identity = actuators()[0]->channelIdentity();
    EXPECT_EQ(identity.browserChannelID, "channel-1");
    EXPECT_EQ(identity.approvedBrowserProfileID, profileID);
    EXPECT_EQ(identity.approvedBrowserActorID, profiles[0]["local_channel_actor_id"]);

    // A later worker of the same browser and extension finds the profile: no second enrollment,
    // and the install identity does not depend on the channel.
    const std::vector<Json> again =
        callAsWorker({{kHello, Json{{"type", "hello"}, {"browser_channel_id", "channel-2"}, {"extension_version", "1.2"}}}});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["type"], "hello_ack");
    EXPECT_EQ(received("/v1/machine-seed/requester-apps/connect").size(), 1u);
    const std::vector<Json> both = received("/v1/machine-seed/browser-companion/hello");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1]["body"]["browser_install_identity"], hello["browser_install_identity"]);
    EXPECT_EQ(both[1]["body"]["extension_version"], "1.2");
}

TEST_F(BrowserHello, AnEnrollmentRequiredAnswerEnrollsAgainAndRegistersNothing) {
    enrollThroughWorker();
    // The core forgets the browser while the local record keeps its profile. The next hello
    // therefore skips the enrollment at the start and gets as far as the core, which is the way to
    // reach the enrollment-required answer.
    core.control("POST", "/_dev/browser/forget", Json::object());
    testing::LogCapture log;

    const std::vector<Json> replies = callAsWorker({{kHello, Json{{"type", "hello"}, {"browser_channel_id", "c1"}}}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (Json{{"authorized", false}, {"type", "hello_enrollment_required"}, {"browser_channel_id", "c1"}}));
    EXPECT_TRUE(log.contains("stage=browser_not_admitted check=hello_server_lost_channel"));
    // The core was asked to enroll the companion again.
    EXPECT_EQ(received("/v1/machine-seed/requester-apps/connect").size(), 2u);
    // The first actuator belongs to the connection that enrolled, the second to the hello under
    // test.
    ASSERT_EQ(actuators().size(), 2u);
    EXPECT_FALSE(registered(actuators()[1]));
    EXPECT_FALSE(actuators()[1]->channelIdentity().browserChannelID.has_value());
}

TEST_F(BrowserHello, AnAnswerAwaitingApprovalRefusesAndChangesNothing) {
    approve(false);
    serve();
    testing::LogCapture log;
    const std::vector<Json> replies = callAsWorker({{kHello, Json{{"type", "hello"}, {"browser_channel_id", "c1"}}}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], refusal());
    // The three log lines follow the path: no stored profile fits, the enrollment is asked for but
    // left waiting for approval, so the hello gives up. It ends there, which is why the core sees
    // no hello and the record stays as it was.
    EXPECT_TRUE(log.contains("stage=browser_not_admitted check=profile_refresh_no_candidate count=0"));
    EXPECT_TRUE(log.contains("stage=browser_not_admitted check=profile_enrollment_awaiting_approval"));
    EXPECT_TRUE(log.contains("stage=browser_not_admitted check=hello_profile_enroll_failed"));
    EXPECT_EQ(activeRequesterLifecycle(), record);
    EXPECT_TRUE(received("/v1/machine-seed/browser-companion/hello").empty());
    EXPECT_FALSE(registered(actuators().at(0)));
}

TEST_F(BrowserHello, MessagesAndAdmissionsThatDoNotHoldAreRefusedBeforeAnythingElse) {
    RequesterBrowserExtensionAdmission otherProcess = admission;
    // Differs from the admission at connection time in the process id alone, so the gate does
    // yield an admission and it is the comparison of the two that has to refuse.
    otherProcess.browserPID += 1;
    RequesterBrowserExtensionAdmission unknownChannel = admission;
    unknownChannel.receiptChannel = "beta";
    const Json good{{"type", "hello"}, {"browser_channel_id", "c1"}};

    struct Case {
        const char* name;
        Json request;
        std::optional<RequesterBrowserExtensionAdmission> admitted;  // at connection time
        std::optional<RequesterBrowserExtensionAdmission> current;   // what the gate yields now
        std::string peerOrigin;
        bool olderSystem;
        const char* check;
    };
    const std::string goodOrigin = origin();
    // Each row spoils one thing and leaves the rest good, so the check named last is the one that
    // must speak. The gate rows differ in what it yields now: nothing gives
    // hello_admission_gate_declined, another process gives hello_admission_binding_mismatch.
    const std::vector<Case> cases{
        {"key outside the four", Json{{"type", "hello"}, {"browser_channel_id", "c1"}, {"extension_id", "x"}}, admission,
         admission, goodOrigin, false, "hello_message_shape_rejected"},
        {"wrong type", Json{{"type", "helo"}, {"browser_channel_id", "c1"}}, admission, admission, goodOrigin, false,
         "hello_message_shape_rejected"},
        {"blank channel id", Json{{"type", "hello"}, {"browser_channel_id", "  \n"}}, admission, admission, goodOrigin,
         false, "hello_message_shape_rejected"},
        {"not a dictionary", Json::array({good}), admission, admission, goodOrigin, false, "hello_message_shape_rejected"},
        {"another extension's origin", good, admission, admission, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
         false, "hello_message_shape_rejected"},
        {"older system", good, admission, admission, goodOrigin, true, "hello_message_shape_rejected"},
        {"unknown receipt channel", good, unknownChannel, unknownChannel, goodOrigin, false,
         "hello_receipt_channel_rejected"},
        {"browser no longer verified", good, admission, std::nullopt, goodOrigin, false, "hello_admission_gate_declined"},
        {"another browser process", good, admission, otherProcess, goodOrigin, false, "hello_admission_binding_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        gate.set(c.current);
        PeerIdentity peer = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
        peer.executablePath = workerPath;
        peer.browserOrigin = c.peerOrigin;
        // The actuator is built with the admission from connection time, while the gate already
        // holds the current one. The hello compares the two, so they have to be set separately.
        auto actuator = std::make_shared<CorvaneBrowserActuator>(configPath, peer, *c.admitted, gate.gate());
        // The switch lives outside the actuator, so it is put back right after the call; otherwise
        // the rows after "older system" would be refused for that reason and not for their own.
        secure_enclave::setUnavailableForTesting(c.olderSystem);
        const Json answer = answerOf(*actuator, &CorvaneBrowserActuator::browserHello, c.request);
        secure_enclave::setUnavailableForTesting(false);
        EXPECT_EQ(answer, refusal());
        EXPECT_TRUE(log.contains(std::string("stage=browser_not_admitted check=") + c.check));
        // A single line means that the hello stopped at the first check that failed and did not go
        // on to the next.
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_FALSE(registered(actuator));
    }
    // Checked once after all the rows: none of them may have sent the core a request, not even one
    // to open a session or to enroll.
    EXPECT_TRUE(core.journal().empty());
}

TEST_F(BrowserHello, TheCoresAnswerDecidesBetweenAcknowledgementAndEnrollment) {
    enrollThroughWorker();
    struct Case {
        const char* name;
        Json answer;
        Json expected;
    };
    // A missing ready flag becomes false, but one of another type is passed on as it came. The
    // enrollment flag is stricter: the text "true" does not count, while the boolean does and
    // outweighs a ready flag of true beside it.
    const std::vector<Case> cases{
        {"no ready flag", Json::object(),
         Json{{"authorized", true}, {"type", "hello_ack"}, {"browser_channel_id", "c2"}, {"browser_action_ready", false}}},
        {"ready flag of another type passed on", Json{{"browser_action_ready", "soon"}},
         Json{{"authorized", true}, {"type", "hello_ack"}, {"browser_channel_id", "c2"}, {"browser_action_ready", "soon"}}},
        {"enrollment flag as text is no flag", Json{{"browser_companion_enrollment_required", "true"}},
         Json{{"authorized", true}, {"type", "hello_ack"}, {"browser_channel_id", "c2"}, {"browser_action_ready", false}}},
        {"enrollment required", Json{{"browser_companion_enrollment_required", true}, {"browser_action_ready", true}},
         Json{{"authorized", false}, {"type", "hello_enrollment_required"}, {"browser_channel_id", "c2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh actuator per row starts without a channel identity, but finds the profile
        // enrolled above, so the scripted hello answer alone decides the outcome.
        auto actuator = localActuator();
        core.script(Json{{"path", "/v1/machine-seed/browser-companion/hello"}, {"body", c.answer}});
        EXPECT_EQ(answerOf(*actuator, &CorvaneBrowserActuator::browserHello,
                       Json{{"type", "hello"}, {"browser_channel_id", "c2"}}),
                  c.expected);
        EXPECT_EQ(registered(actuator), c.expected["authorized"] == true);
        // The registry keeps acknowledged channels beyond the row, so the row removes its own. The
        // call is also made for the enrollment row, which registered nothing.
        RequesterBrowserChannelRegistry::shared().unregisterChannel(actuator.get());
    }
}

TEST_F(BrowserHello, ARepeatedHelloReplacesTheChannelAndAFailedOneKeepsIt) {
    enrollThroughWorker();
    auto actuator = localActuator();
    const Json first = answerOf(*actuator, &CorvaneBrowserActuator::browserHello,
                            Json{{"type", "hello"}, {"browser_channel_id", "c1"}});
    ASSERT_EQ(first["type"], "hello_ack");
    const std::string profileID = *actuator->channelIdentity().approvedBrowserProfileID;

    EXPECT_EQ(answerOf(*actuator, &CorvaneBrowserActuator::browserHello, Json{{"type", "hello"}, {"browser_channel_id", "c2"}})["type"],
              "hello_ack");
    EXPECT_EQ(actuator->channelIdentity().browserChannelID, "c2");
    // Counting by address shows that the second hello replaced the entry of the first. Had it been
    // added again, the count would be 2.
    const auto live = RequesterBrowserChannelRegistry::shared().live();
    EXPECT_EQ(std::count_if(live.begin(), live.end(), [&](const auto& channel) { return channel.get() == actuator.get(); }),
              1);

    // Forgetting the browser makes the core ask for enrollment, and withholding approval keeps the
    // renewed enrollment from succeeding. The failed hello for c3 must then leave c2, its profile
    // and the registration in place.
    core.control("POST", "/_dev/browser/forget", Json::object());
    approve(false);
    EXPECT_EQ(answerOf(*actuator, &CorvaneBrowserActuator::browserHello, Json{{"type", "hello"}, {"browser_channel_id", "c3"}})["type"],
              "hello_enrollment_required");
    EXPECT_EQ(actuator->channelIdentity().browserChannelID, "c2");
    EXPECT_EQ(actuator->channelIdentity().approvedBrowserProfileID, profileID);
    EXPECT_TRUE(registered(actuator));
    RequesterBrowserChannelRegistry::shared().unregisterChannel(actuator.get());
}

}  // namespace
}  // namespace corvane
