#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "actuator/browser_channel/delivery_job_records.hpp"
#include "actuator/browser_channel/native_action_actuator.hpp"
#include "actuator/foundation/lifecycle_store_internal.hpp"
#include "platform/paths/paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/actuator/browser_channel/delivery_job_poller_fixture.hpp"

namespace corvane {
namespace {

using testing::eventually;
using testing::staysFalse;

class NativeActionPoller : public testing::DeliveryJobPollers {
protected:
    // A script that leaves a mark when it runs, so a test sees whether a job was executed.
    std::string markingTool(const std::string& tail = "") {
        return script("deploy", "echo ran >> '" + mark() + "'\n" + tail);
    }
    std::string mark() const { return scripts.path() + "/ran"; }
    bool ran() const { return std::filesystem::exists(mark()); }

    CorvaneNativeActionActuator poller{configPath, peer};
};

TEST_F(NativeActionPoller, StartsOnceForTheApprovedCallerAndPollsAQuarterSecondLaterThenEverySecond) {
    EXPECT_FALSE(poller.polling());
    poller.start("profile-1", "actor-1");
    poller.start("profile-1", "actor-1");
    ASSERT_TRUE(poller.polling());

    clock->advanceMilliseconds(249);
    EXPECT_TRUE(staysFalse([&] { return nextRequests("native-action") > 0; }));
    clock->advanceMilliseconds(1);
    ASSERT_TRUE(eventually([&] { return nextRequests("native-action") == 1; }));
    const Json first = received("/v1/machine-seed/delivery-jobs/native-action/next")[0];
    EXPECT_EQ(first["raw_query"], "timeout_ms=0");
    EXPECT_EQ(first["verdict"], "no_delivery_job");

    clock->advanceMilliseconds(999);
    EXPECT_TRUE(staysFalse([&] { return nextRequests("native-action") > 1; }));
    clock->advanceMilliseconds(1);
    EXPECT_TRUE(eventually([&] { return nextRequests("native-action") == 2; }));
    EXPECT_EQ(poller.ticksStarted(), 2) << "two starts made one timer";
    EXPECT_EQ(nextRequests("codex-browser"), 0U);
}

// Every poller's polls share one timer thread; a job a poll takes runs elsewhere, so another agent's
// poller polls on while the job's command runs.
TEST_F(NativeActionPoller, AJobATimedPollTakesRunsWhileAnotherAgentsPollerPollsOn) {
    // The command runs until the test writes to this pipe; whatever happens, it is let go at the end.
    const std::string release = scripts.path() + "/release";
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    struct Release {
        ~Release() {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        std::string path;
    } letGo{release};
    requestRunBundle(runBundleBody(markingTool("cat '" + release + "' > /dev/null\n")));

    CorvaneNativeActionActuator other(configPath, peer);
    poller.start("profile-1", "actor-1");
    other.start("profile-1", "actor-1");
    clock->advanceMilliseconds(250);
    // One of the two took the job and runs its command; the other found none.
    ASSERT_TRUE(eventually([&] { return nextRequests("native-action") == 2 && ran(); })) << outcomes();
    for (std::size_t second = 1; second <= 2; ++second) {
        clock->advanceMilliseconds(1000);
        EXPECT_TRUE(eventually([&] { return nextRequests("native-action") == 2 + second; })) << second;
    }
    EXPECT_TRUE(acknowledgements().empty()) << outcomes();

    ::close(::open(release.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(eventually([&] { return acknowledgements().size() == 1; })) << outcomes();
    EXPECT_EQ(acknowledgements()[0]["body"]["status"], "inject_delivered");
}

TEST_F(NativeActionPoller, StaysIdleUnlessOneActiveProfileOfAPinnedRecordAdmitsTheCaller) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* profile;
        const char* actor;
    };
    const Json approved = approvedProfile();
    Json otherGuard = approved;
    otherGuard["caller_guard"]["stable_executable_inode"] = 1;
    Json inactive = approved;
    inactive["status"] = "revoked";
    const std::vector<Case> cases{
        {"other actor", [] {}, "profile-1", "actor-2"},
        {"other profile", [] {}, "profile-2", "actor-1"},
        {"guard of another caller", [&] { approve({otherGuard}); }, "profile-1", "actor-1"},
        {"inactive profile", [&] { approve({inactive}); }, "profile-1", "actor-1"},
        {"two matching profiles", [&] { approve({approved, approved}); }, "profile-1", "actor-1"},
        {"record without runtime pins",
         [&] {
             Json changed = record;
             changed["approved_profiles"] = Json::array({approved});
             changed["requester_runtime_digest"] = " \n";
             storeRequesterLifecycleRecordAtomically(changed);
         },
         "profile-1", "actor-1"},
    };
    for (const Case& c : cases) {
        approve({approved});
        c.change();
        CorvaneNativeActionActuator fresh(configPath, peer);
        fresh.start(c.profile, c.actor);
        EXPECT_FALSE(fresh.polling()) << c.name;
    }
    approve({approved});
    CorvaneNativeActionActuator fresh(configPath, peer);
    fresh.start("profile-1", "actor-1");
    EXPECT_TRUE(fresh.polling());
}

TEST_F(NativeActionPoller, ARunBundleRunsThroughTheExactUseEngineAndIsAcknowledgedDelivered) {
    requestRunBundle(runBundleBody(tool()));
    poller.processNextAction();
    Json acks = acknowledgements();
    ASSERT_EQ(acks.size(), 1U) << outcomes();
    Json body = acks[0]["body"];
    EXPECT_EQ(body["status"], "inject_delivered");
    EXPECT_EQ(body["message"], nullptr);
    EXPECT_EQ(body["details"]["exit_code"], 0);
    EXPECT_EQ(body.dump().find("vault v"), std::string::npos) << "the secret never goes back";
    EXPECT_EQ(body["details"]["command_output"]["stdout"], "same\ndb=[REDACTED]\n");
    EXPECT_EQ(acks[0]["job_id"], jobs()["served"][0]["job_id"]);

    // The queue is empty now: the next tick asks and posts nothing.
    poller.processNextAction();
    EXPECT_EQ(acknowledgements().size(), 1U);
}

// The poll and the authorization of the job it brings share one reading of the lifecycle record;
// the execution (which spends the grant) and the acknowledgement after the command each read
// afresh. A poll that finds no job reads once.
TEST_F(NativeActionPoller, AJobsPollAndAuthorizationShareOneReadingItsExecutionAndAcknowledgementReadAfresh) {
    requestRunBundle(runBundleBody(tool()));
    std::atomic<int> verifications{0};
    setLifecycleVerificationHookForTesting([&] { ++verifications; });
    poller.processNextAction();
    const int perJob = verifications.exchange(0);
    poller.processNextAction();
    const int perIdlePoll = verifications.load();
    setLifecycleVerificationHookForTesting(nullptr);
    ASSERT_EQ(acknowledgements().size(), 1U) << outcomes();
    EXPECT_EQ(acknowledgements()[0]["body"]["status"], "inject_delivered") << outcomes();
    EXPECT_EQ(perJob, 3);
    EXPECT_EQ(perIdlePoll, 1);
}

TEST_F(NativeActionPoller, AJobItTakesNotIsNeitherExecutedNorAcknowledged) {
    requestRunBundle(runBundleBody(markingTool()));
    const Json job = takeJob("native-action");
    const Json payload = job["envelope"]["payload"];
    const std::int64_t expiry = job["expires_at_epoch_ms"];
    Json browserAction = payload;
    browserAction["delivery_action"] = "browser_secret_runner";
    Json otherTarget = payload;
    otherTarget["destination_context"]["target_kind"] = "codex_app_browser";
    Json noTarget = payload;
    noTarget.erase("destination_context");

    struct Case {
        const char* name;
        Json payload;
        std::string jobID;
        Json expiresAt;
    };
    const std::vector<Case> cases{
        {"dot in the id", payload, "job.1", expiry},
        {"slash in the id", payload, "job/1", expiry},
        {"space in the id", payload, "job 1", expiry},
        {"expiring this millisecond", payload, "job_1", clock.nowMilliseconds()},
        {"an expiry with a fraction", payload, "job_5", static_cast<double>(expiry) + 0.5},
        {"browser runner", browserAction, "job_2", expiry},
        {"other target", otherTarget, "job_3", expiry},
        {"no destination", noTarget, "job_4", expiry},
    };
    for (const Case& c : cases) {
        queue("native-action", c.payload, c.jobID, c.expiresAt);
        poller.processNextAction();
        EXPECT_FALSE(ran()) << c.name;
        EXPECT_EQ(acknowledgements().size(), 0U) << c.name;
    }

    // The grant is still pending: the same payload under an id of letters beyond ASCII runs once.
    queue("native-action", payload, "jöb_Ω-1", expiry);
    poller.processNextAction();
    EXPECT_TRUE(ran());
    Json acks = acknowledgements();
    ASSERT_EQ(acks.size(), 1U) << outcomes();
    EXPECT_EQ(acks[0]["job_id"], "jöb_Ω-1");
    EXPECT_EQ(acks[0]["body"]["status"], "inject_delivered");
}

TEST_F(NativeActionPoller, FailuresAreAcknowledgedInjectFailed) {
    // A command that fails: its own details go back.
    requestRunBundle(runBundleBody(script("deploy", "echo \"bad $DB_PASSWORD\" >&2\nexit 3\n")));
    poller.processNextAction();
    Json acks = acknowledgements();
    ASSERT_EQ(acks.size(), 1U) << outcomes();
    EXPECT_EQ(acks[0]["body"]["status"], "inject_failed");
    EXPECT_EQ(acks[0]["body"]["message"], nullptr);
    EXPECT_EQ(acks[0]["body"]["details"]["exit_code"], 3);
    EXPECT_EQ(acks[0]["body"]["details"]["command_output"]["stderr"], "bad [REDACTED]\n");

    // A job the engine refuses (its grant is spent): only the fixed failure details go back.
    Json served = jobs()["served"][0];
    queue("native-action", served["envelope"]["payload"], "job_again", served["expires_at_epoch_ms"]);
    poller.processNextAction();
    acks = acknowledgements();
    ASSERT_EQ(acks.size(), 2U) << outcomes();
    EXPECT_EQ(acks[1]["body"],
              (Json{{"status", "inject_failed"},
                    {"message", nullptr},
                    {"details", {{"delivery_action", "run_bundle"}, {"native_actuator", true}, {"secret_returned", false}}}}));
}

// What an earlier run left among the records, each answered by the retries' first round while the
// poller takes the next job as usual: a record of an earlier build (whether its command began is
// unknown), a record that notes its command's start (unknown how far it ran), one cut off before its
// command started (not run), one of the in-app browser's kind, a file a crash left empty and one cut
// in the middle of its first line (each known by its file name and named in a line), one beside its
// set-aside copy (a move a crash cut off: removed unsent), a file that names no job (set aside
// unsent) and a temporary file of a cut-off write (removed at the start).
TEST_F(NativeActionPoller, WhatAnEarlierRunLeftIsAnsweredByTheRetriesWhileTheNextJobRuns) {
    testing::LogCapture log;
    const std::string records = requesterDeliveryJobRecordsDirectory();
    const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory();
    paths::ensureDirectory(aside, 0700);
    struct Case {
        std::string name;
        std::string contents;  // {id} stands for the served job's id
        Json reason;           // the failure reason sent; null: not sent
    };
    const std::string unknown = "the outcome is unknown: the requester actuator stopped while the job ran";
    const std::string notRun = "not run: the requester actuator stopped before the job's command started";
    const std::string first = R"({"job_id":"{id}","capability":"native_action_actuator","delivery_action":"run_bundle")";
    const std::vector<Case> cases{
        {"earlier_build", first + "}", unknown},
        {"started", first + R"(,"notes_command_start":true})" + "\n" + R"({"command_starting":true})" + "\n", unknown},
        {"not_started", first + R"(,"notes_command_start":true})" + "\n" + R"({"command_start)", notRun},
        {"in_app", R"({"job_id":"{id}","capability":"codex_browser_actuator","delivery_action":"browser_secret_runner"})",
         unknown},
        {"empty", "", unknown},
        {"cut", first.substr(0, 30), unknown},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        requestRunBundle(runBundleBody(markingTool()));
        std::string id = takeJob("native-action")["job_id"];
        std::string contents = c.contents;
        if (const std::size_t at = contents.find("{id}"); at != std::string::npos) contents.replace(at, 4, id);
        testing::writeTextFile(records + "/" + id + ".json", contents);
        ids.push_back(id);
    }
    requestRunBundle(runBundleBody(markingTool()));
    const std::string movedID = takeJob("native-action")["job_id"];
    testing::writeTextFile(records + "/" + movedID + ".json", first + "}");
    testing::writeTextFile(aside + "/" + movedID + ".json", "{}");
    testing::writeTextFile(records + "/not a job.json", "");
    testing::writeTextFile(records + "/.tmp-0011223344556677", std::string(4096, 'x'));
    RequesterDeliveryJobRecords::removeLeftoverTemporaryFiles();
    EXPECT_FALSE(std::filesystem::exists(records + "/.tmp-0011223344556677"));

    requestRunBundle(runBundleBody(markingTool()));
    poller.processNextAction();
    ASSERT_EQ(acknowledgements().size(), 1U) << outcomes();
    EXPECT_EQ(acknowledgements()[0]["body"]["status"], "inject_delivered") << "the next job ran first";
    retries.acknowledgeDue();
    const Json acks = acknowledgements();
    ASSERT_EQ(acks.size(), 1 + cases.size()) << outcomes();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Json body;
        for (const Json& ack : acks) {
            if (ack["job_id"] == ids[i]) body = ack["body"];
        }
        EXPECT_EQ(body["status"], "inject_failed") << cases[i].name;
        EXPECT_EQ(body["details"]["failure_reason"], cases[i].reason) << cases[i].name;
        EXPECT_FALSE(std::filesystem::exists(records + "/" + ids[i] + ".json")) << cases[i].name;
    }
    for (const std::string name : {"empty", "cut"}) {
        const std::size_t i = name == std::string("empty") ? 4 : 5;
        EXPECT_TRUE(log.contains("stage=browser_action_not_delivered check=delivery_job_record_unreadable file=" + ids[i] +
                                 ".json"))
            << name;
    }
    EXPECT_TRUE(received("/v1/machine-seed/delivery-jobs/" + movedID + "/ack").empty());
    EXPECT_FALSE(std::filesystem::exists(records + "/" + movedID + ".json"));
    EXPECT_TRUE(log.contains("stage=browser_action_not_delivered check=delivery_job_record_unreadable file=not a job.json"));
    EXPECT_EQ(readJSONOrThrow(testing::readTextFile(aside + "/not a job.json"))["set_aside"]["reason"],
              "file_names_no_job");
    EXPECT_FALSE(std::filesystem::exists(records + "/not a job.json"));
}

// A job's record is removed without a sync: a crash of the machine may bring it back. Such a record
// names a job the core has settled already; the next start reports it, the core's answer settles
// it, the record goes, and the next job runs as usual.
TEST_F(NativeActionPoller, ARecordOfAJobTheCoreHasSettledIsRemovedByTheCoresAnswer) {
    requestRunBundle(runBundleBody(markingTool()));
    poller.processNextAction();
    ASSERT_EQ(acknowledgements().size(), 1U) << outcomes();
    const std::string settled = acknowledgements()[0]["job_id"];
    const std::string records = requesterDeliveryJobRecordsDirectory();
    const std::string recordPath = records + "/" + settled + ".json";
    ASSERT_FALSE(std::filesystem::exists(recordPath));
    testing::writeTextFile(recordPath, Json{{"job_id", settled},
                                            {"capability", "native_action_actuator"},
                                            {"delivery_action", "run_bundle"}}
                                           .dump());
    requestRunBundle(runBundleBody(markingTool()));

    poller.processNextAction();
    retries.acknowledgeDue();
    const Json all = jobs();
    ASSERT_EQ(all["refusals"].size(), 1U) << outcomes();
    EXPECT_EQ(all["refusals"][0]["job_id"], settled);
    EXPECT_EQ(all["refusals"][0]["reason"], "job_already_acknowledged");
    ASSERT_EQ(all["acknowledgements"].size(), 2U) << outcomes();
    EXPECT_NE(all["acknowledgements"][1]["job_id"], settled);
    EXPECT_EQ(all["acknowledgements"][1]["body"]["status"], "inject_delivered") << "the next job ran after it";
    EXPECT_FALSE(std::filesystem::exists(recordPath));
}

// A record the core will not take the acknowledgement of is tried again by the retries with a
// doubling pause, while the poller takes new jobs as usual, and set aside with the core's last answer
// once its retry window, counted from the first failure its record keeps, has passed; a record
// taken under another custody is set aside without being sent. Either way a line names it.
TEST_F(NativeActionPoller, APendingRecordTheCoreKeepsRefusingHoldsNoJobBackAndIsSetAsideAfterItsWindow) {
    testing::LogCapture log;
    const std::string records = requesterDeliveryJobRecordsDirectory();
    paths::ensureDirectory(records, 0700);
    const auto plant = [&](const std::string& jobID, const std::string& machine) {
        testing::writeTextFile(records + "/" + jobID + ".json",
                               Json{{"job_id", jobID},
                                    {"capability", "native_action_actuator"},
                                    {"delivery_action", "run_bundle"},
                                    {"seeded_machine_id", machine}}
                                   .dump());
    };
    plant("job_left", kSeededMachineId);
    plant("job_of_another_machine", "seeded-machine-0");
    core.control("POST", "/_dev/delivery-jobs/ack-answers", Json{{"job_id", "job_left"}, {"status", 503}});
    const auto attempts = [&] {
        const Json all = jobs();
        std::size_t count = 0;
        for (const Json& refusal : all["refusals"]) count += refusal.value("job_id", "") == "job_left" ? 1 : 0;
        return count;
    };

    retries.acknowledgeDue();
    EXPECT_EQ(attempts(), 1U);
    EXPECT_TRUE(received("/v1/machine-seed/delivery-jobs/job_of_another_machine/ack").empty());
    EXPECT_NE(testing::readTextFile(records + "/job_left.json").find("\n{\"first_failed_at_epoch_ms\":"),
              std::string::npos)
        << "the first failure is kept in the record";
    requestRunBundle(runBundleBody(markingTool()));
    poller.processNextAction();
    EXPECT_TRUE(ran()) << "a new job is taken while the record waits";
    // The pause doubles: the second attempt a second after the first, the third two seconds later.
    clock->advanceMilliseconds(999);
    retries.acknowledgeDue();
    EXPECT_EQ(attempts(), 1U);
    clock->advanceMilliseconds(1);
    retries.acknowledgeDue();
    EXPECT_EQ(attempts(), 2U);
    clock->advanceMilliseconds(1999);
    retries.acknowledgeDue();
    EXPECT_EQ(attempts(), 2U);

    clock->advanceMilliseconds(kDeliveryJobAcknowledgementRetryWindowMillis);
    retries.acknowledgeDue();
    EXPECT_EQ(attempts(), 3U);

    const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory();
    EXPECT_FALSE(std::filesystem::exists(records + "/job_left.json"));
    const Json left = readJSONOrThrow(testing::readTextFile(aside + "/job_left.json"));
    EXPECT_EQ(left["job_id"], "job_left");
    EXPECT_EQ(left["set_aside"]["reason"], "retry_window_passed");
    EXPECT_EQ(left["set_aside"]["last_answer"], "http_503");
    const Json other = readJSONOrThrow(testing::readTextFile(aside + "/job_of_another_machine.json"));
    EXPECT_EQ(other["set_aside"]["reason"], "taken_under_another_custody");
    EXPECT_EQ(other["set_aside"]["last_answer"], "not_sent");
    EXPECT_TRUE(log.contains("stage=browser_action_not_delivered check=delivery_job_record_set_aside job=job_left "
                             "reason=retry_window_passed answer=http_503"));
    EXPECT_TRUE(log.contains("stage=browser_action_not_delivered check=delivery_job_record_set_aside "
                             "job=job_of_another_machine reason=taken_under_another_custody answer=not_sent"));
}

// Once a record failed in this run its retry window runs on the steady clock: a wall clock set back
// an hour meanwhile (by hand, by a time sync) keeps it retried no longer than the window.
TEST_F(NativeActionPoller, AWallClockSetBackKeepsNoRecordRetriedPastItsWindow) {
    const std::string records = requesterDeliveryJobRecordsDirectory();
    paths::ensureDirectory(records, 0700);
    testing::writeTextFile(records + "/job_left.json", Json{{"job_id", "job_left"},
                                                            {"capability", "native_action_actuator"},
                                                            {"delivery_action", "run_bundle"},
                                                            {"seeded_machine_id", kSeededMachineId}}
                                                           .dump());
    core.control("POST", "/_dev/delivery-jobs/ack-answers", Json{{"job_id", "job_left"}, {"status", 503}});
    retries.acknowledgeDue();
    ASSERT_TRUE(std::filesystem::exists(records + "/job_left.json"));
    clock->setWallNanoseconds(clock->wallNanoseconds() - 3'600'000'000'000);
    clock->advanceMilliseconds(kDeliveryJobAcknowledgementRetryWindowMillis);
    retries.acknowledgeDue();
    EXPECT_EQ(received("/v1/machine-seed/delivery-jobs/job_left/ack").size(), 2U);
    EXPECT_FALSE(std::filesystem::exists(records + "/job_left.json"));
    const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory() + "/job_left.json";
    ASSERT_TRUE(std::filesystem::exists(aside)) << "still retried";
    EXPECT_EQ(readJSONOrThrow(testing::readTextFile(aside))["set_aside"]["reason"], "retry_window_passed");
}

// A job's command can put a directory in the place of its own record (it runs as the service's
// user). Its outcome is acknowledged once, by the poller; the record cannot be removed then, and is
// set aside, the directory moved beside its copy, never taken for gone: no later round finds it and
// sends it again.
TEST_F(NativeActionPoller, ARecordItsCommandMadeADirectoryIsAcknowledgedOnceAndSetAside) {
    const std::string records = requesterDeliveryJobRecordsDirectory();
    requestRunBundle(runBundleBody(markingTool("for r in '" + records + "'/*.json; do rm \"$r\" && mkdir \"$r\"; done\n")));
    poller.processNextAction();
    ASSERT_EQ(acknowledgements().size(), 1U) << outcomes();
    EXPECT_EQ(acknowledgements()[0]["body"]["status"], "inject_delivered");
    const std::string jobID = acknowledgements()[0]["job_id"];
    for (int round = 0; round < 3; ++round) {
        clock->advanceMilliseconds(kDeliveryJobAcknowledgementLongestPauseMillis);
        retries.acknowledgeDue();
    }
    EXPECT_EQ(received("/v1/machine-seed/delivery-jobs/" + jobID + "/ack").size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(records + "/" + jobID + ".json"));
    const std::string aside = requesterSetAsideDeliveryJobRecordsDirectory() + "/" + jobID + ".json";
    ASSERT_TRUE(std::filesystem::exists(aside));
    const Json copy = readJSONOrThrow(testing::readTextFile(aside));
    EXPECT_EQ(copy["set_aside"]["reason"], "acknowledged_not_removed");
    EXPECT_EQ(copy["set_aside"]["last_answer"], "http_2xx");
    EXPECT_TRUE(std::filesystem::is_directory(aside + std::string(kSetAsideDirectorySuffix)));
}

// An acknowledgement that fails while the actuator runs keeps the job's true outcome in its record
// (the redacted details, never the secret), and the running poller sends that outcome once the
// core takes it again.
TEST_F(NativeActionPoller, AFailedAcknowledgementKeepsTheOutcomeAndIsSentAgainLater) {
    core.control("POST", "/_dev/delivery-jobs/ack-answers", Json{{"status", 503}});
    requestRunBundle(runBundleBody(tool()));
    poller.processNextAction();
    ASSERT_TRUE(acknowledgements().empty()) << outcomes();
    const std::string jobID = jobs()["served"][0]["job_id"];
    const std::string recordPath = requesterDeliveryJobRecordsDirectory() + "/" + jobID + ".json";
    const std::string kept = testing::readTextFile(recordPath);
    EXPECT_EQ(kept.find("vault v"), std::string::npos) << "the secret is never kept";
    // The record's lines: what the job is, its command's start, then its outcome.
    const std::size_t outcomeLine = kept.find("\n{\"acknowledgement\":");
    ASSERT_NE(outcomeLine, std::string::npos) << kept;
    const Json outcome = readJSONOrThrow(kept.substr(outcomeLine + 1, kept.find('\n', outcomeLine + 1) - outcomeLine - 1))["acknowledgement"];
    EXPECT_EQ(outcome["status"], "inject_delivered");
    EXPECT_EQ(outcome["message"], nullptr);
    EXPECT_EQ(outcome["details"]["command_output"]["stdout"], "same\ndb=[REDACTED]\n");

    core.control("POST", "/_dev/delivery-jobs/ack-answers", Json::object());
    clock->advanceMilliseconds(kDeliveryJobAcknowledgementFirstRetryMillis);
    retries.acknowledgeDue();
    ASSERT_EQ(acknowledgements().size(), 1U) << outcomes();
    EXPECT_EQ(acknowledgements()[0]["job_id"], jobID);
    EXPECT_EQ(acknowledgements()[0]["body"], outcome);
    EXPECT_FALSE(std::filesystem::exists(recordPath));
}

// The job's command waits on a pipe the test opens only when it is done with the running tick.
class LongNativeJob : public NativeActionPoller {
protected:
    void SetUp() override {
        NativeActionPoller::SetUp();
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        requestRunBundle(runBundleBody(markingTool("read line < '" + gate + "'\n")));
    }
    void release() {
        const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
    }
    std::string gate = scripts.path() + "/gate";
};

TEST_F(LongNativeJob, AStartOrATickDuringALongTickReturnsAtOnce) {
    std::thread tick([&] { poller.processNextAction(); });
    ASSERT_TRUE(eventually([&] { return ran(); }));

    poller.start("profile-1", "actor-1");
    EXPECT_TRUE(poller.polling());
    poller.processNextAction();  // skipped: the running tick holds the poller
    EXPECT_EQ(acknowledgements().size(), 0U);

    release();
    tick.join();
    ASSERT_EQ(acknowledgements().size(), 1U);
    EXPECT_EQ(acknowledgements()[0]["body"]["status"], "inject_delivered");
}

TEST_F(LongNativeJob, TheRunningJobIsRecordedUntilItIsAcknowledged) {
    std::thread tick([&] { poller.processNextAction(); });
    ASSERT_TRUE(eventually([&] { return ran(); }));
    const std::string jobID = jobs()["served"][0]["job_id"];
    const std::string recordPath = requesterDeliveryJobRecordsDirectory() + "/" + jobID + ".json";
    const Json taken{{"job_id", jobID},
                     {"capability", "native_action_actuator"},
                     {"delivery_action", "run_bundle"},
                     {"seeded_machine_id", kSeededMachineId},
                     {"notes_command_start", true}};
    EXPECT_EQ(testing::readTextFile(recordPath), taken.dump() + "\n\n{\"command_starting\":true}\n");

    release();
    tick.join();
    ASSERT_EQ(acknowledgements().size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(recordPath));
}

TEST_F(LongNativeJob, ReleasingThePollerStopsThePollingWithoutWaitingForItsTick) {
    auto owned = std::make_unique<CorvaneNativeActionActuator>(configPath, peer);
    owned->start("profile-1", "actor-1");
    clock->advanceMilliseconds(250);
    ASSERT_TRUE(eventually([&] { return ran(); }));

    // The connection goes while the timer's tick runs the job: releasing returns at once.
    owned.reset();
    release();
    // The running job still ends with its acknowledgement, on the tick's own thread, where the
    // last reference to the poller goes.
    ASSERT_TRUE(eventually([&] { return acknowledgements().size() == 1; }));
    const std::size_t polls = nextRequests("native-action");
    clock->advanceMilliseconds(5000);
    EXPECT_TRUE(staysFalse([&] { return nextRequests("native-action") > polls; }));
}

}  // namespace
}  // namespace corvane
