#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "actuator/browser_channel/delivery_job_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "platform/keychain/file_io.hpp"
#include "tests/end_to_end/main_job_fixture.hpp"
#include "tests/programs/controller_lines.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_event_kills.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

using testing::FileEvent;
using testing::FileEventWatch;
using testing::keychainItemFileName;
using testing::MainJob;
using testing::ProgramResult;

// How far apart the kills of a sweep are: every event at 1 (the full sweep, run by hand), every
// kStride-th in CI, where each kill of an enrollment costs some seconds of processor time (a start
// of the service measures its distribution; the setup is finished or enrolled anew after it).
constexpr const char* kStrideVariable = "CORVANE_CUSTODY_SWEEP_STRIDE";
constexpr std::size_t kEnrollmentStride = 5;
constexpr std::size_t kResetStride = 3;
constexpr std::size_t kProfileStride = 4;
constexpr std::size_t kRunBundleStride = 6;
constexpr std::size_t kRebindStride = 4;
// Kills aimed again at an event that a kill overshot (it landed after a later event), before the
// sweep takes the landing it got.
constexpr int kAimsPerEvent = 2;
// How long a step of the running service (a profile installation, a job) may take before the kill
// aimed inside it counts as missed: the step ended without the aimed event.
constexpr std::chrono::milliseconds kServiceStepLimit{20'000};
// The core answers the agent of a job the machine took "outcome unknown" once the job's run limit
// (ten minutes from the take) and a minute's margin for the report have passed; moving both clocks
// this far puts a job taken before a kill beyond it.
constexpr std::int64_t kPastARunLimitMillis = 700'000;
// How long a replayed job waits in the core's queue: a delivery's lifetime.
constexpr std::int64_t kReplayLifetimeMillis = 300'000;
// A development invitation is open for five minutes; moving both clocks this far puts it behind.
constexpr std::int64_t kPastAnInvitationMillis = 400'000;

// What each custody file is, by the name its events carry.
std::map<std::string, std::string> custodyFileLabels() {
    return {{keychainItemFileName(keychainService, requesterLifecycleKeyReference), "lifecycle-record"},
            {keychainItemFileName(keychainService, requesterLifecycleHighWaterKeyReference), "lifecycle-high-water"},
            {keychainItemFileName(keychainService, kRequesterLifecycleNextKeyReference), "lifecycle-next"},
            {keychainItemFileName(keychainService, requesterMachineIdentityKeyReference), "machine-key"},
            {keychainItemFileName(exactUseKeychainService, exactUseStateAccount), "exact-use-state"}};
}

// Which half of custody an event belongs to ("exact-use", "lifecycle"), empty for the files both
// write (the keychain's temporary files and lock), which go with the write around them.
std::string custodyHalf(const std::string& label) {
    if (label.starts_with("exact-use") || label.starts_with(".requester-exact-use")) return "exact-use";
    if (label.starts_with("lifecycle") || label.starts_with("machine-key") ||
        label.starts_with(".requester-lifecycle") || label.find("custody-marker") != std::string::npos) {
        return "lifecycle";
    }
    return "";
}

// The events of one run cut into the steps that made them: each run of events of one custody half
// is a step, named in order by `steps` when there are as many.
std::vector<std::pair<std::string, std::size_t>> eventsPerStep(const std::vector<FileEvent>& events,
                                                               const std::vector<std::string>& steps) {
    const std::map<std::string, std::string> labels = custodyFileLabels();
    std::vector<std::string> halves;
    for (const FileEvent& event : events) {
        auto label = labels.find(event.name);
        halves.push_back(custodyHalf(label == labels.end() ? event.name : label->second));
    }
    // A shared file's event goes with the next event of a half (a temporary file with the item it
    // becomes), the last ones with the half before.
    std::string next;
    for (std::size_t at = halves.size(); at-- > 0;) {
        if (halves[at].empty()) halves[at] = next;
        next = halves[at];
    }
    std::string before;
    for (std::string& half : halves) {
        if (half.empty()) half = before;
        before = half;
    }
    std::vector<std::pair<std::string, std::size_t>> runs;
    for (const std::string& half : halves) {
        if (runs.empty() || runs.back().first != half) runs.emplace_back(half, 0);
        ++runs.back().second;
    }
    if (runs.size() == steps.size()) {
        for (std::size_t at = 0; at < runs.size(); ++at) runs[at].first = steps[at];
    }
    return runs;
}

std::string listed(const std::vector<FileEvent>& events) {
    const std::map<std::string, std::string> labels = custodyFileLabels();
    std::string text;
    for (const FileEvent& event : events) text += "\n  " + std::to_string(event.directory) + " " + describe(event, labels);
    return text;
}

std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* entries = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(entries)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(entries);
    }
    return names;
}

// Whether a kill can fall right after this event of the run: not after the first of a rename's two
// events, which one system call makes together.
bool endsASystemCall(const std::vector<FileEvent>& events, std::size_t index) {
    return !(events[index - 1].mask == IN_MOVED_FROM && index < events.size() && events[index].mask == IN_MOVED_TO);
}

bool isItemFile(const std::string& name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The figures of one sweep, for its report.
struct SweepFigures {
    std::size_t events = 0;
    std::vector<std::pair<std::string, std::size_t>> steps;
    std::size_t kills = 0;
    std::size_t exactLandings = 0;
    std::set<std::size_t> landed;
    std::map<std::string, std::size_t> outcomes;
    // Each kill as "aim" when it landed right after that event, else "aim>landing".
    std::string landings;

    // A kill aimed after event `aim` that landed after event `landing` (the events the run shared
    // with the whole one before the program died).
    void count(std::size_t aim, std::size_t landing) {
        landings += " " + std::to_string(aim) + (landing == aim ? "" : ">" + std::to_string(landing));
        ++kills;
        if (landing == aim) ++exactLandings;
        landed.insert(landing);
    }

    std::string text(const std::string& name) const {
        std::ostringstream out;
        out << name << ": " << events << " file events (";
        for (std::size_t at = 0; at < steps.size(); ++at) {
            out << (at ? ", " : "") << steps[at].first << " " << steps[at].second;
        }
        out << "); " << kills << " kills, " << exactLandings << " landed right after the event aimed at, "
            << landed.size() << " distinct events landed after; outcomes:";
        for (const auto& [outcome, count] : outcomes) out << " " << outcome << " " << count << ";";
        out << " kills:" << landings;
        return out.str();
    }
};

// Kills of the actuator right after each file event a step makes in custody's directories (the
// application-support directory and the keychain's), each from the same starting state, then
// what the machine makes of what the kill left.
class CustodyKillSweep : public MainJob {
protected:
    void SetUp() override {
        MainJob::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        support = machine->home().applicationSupport();
        keychainDirectory = support + "/Keychain";
        ::mkdir(support.c_str(), 0700);
        ::mkdir(keychainDirectory.c_str(), 0700);
    }

    // After a start: no temporary file of a custody write is left, no fresh device key beside the
    // key it was made for, and the custody marker is there whenever a custody item is. (A fresh key
    // with no key yet is a first creation cut off, an unused key that the next creation removes.)
    void expectCustodyTidy(const std::string& after) {
        bool itemPresent = false;
        const std::vector<std::string> names = namesIn(keychainDirectory);
        for (const std::string& name : names) {
            EXPECT_FALSE(keychain::isTemporaryFileName(name)) << after << ": " << name;
            const std::size_t fresh = name.find(".new-");
            EXPECT_FALSE(fresh != std::string::npos &&
                         std::find(names.begin(), names.end(), name.substr(0, fresh)) != names.end())
                << after << ": a fresh device key left beside its key: " << name;
            itemPresent = itemPresent || isItemFile(name);
        }
        bool markerPresent = false;
        for (const std::string& name : namesIn(support)) {
            EXPECT_FALSE(name.starts_with(".requester-custody-marker.json.")) << after << ": " << name;
            markerPresent = markerPresent || name == requesterCustodyMarkerFileName;
        }
        EXPECT_TRUE(markerPresent || !itemPresent) << after << ": custody without its marker";
    }

    std::string pinState(const std::string& after) {
        const ProgramResult status = machine->runActuator({"--requester-runtime-pin-status"});
        const std::optional<Json> answer = readJSON(status.standardOutput);
        EXPECT_TRUE(answer.has_value()) << after << ": " << status.standardOutput << status.standardError;
        const std::string state = answer ? textField(*answer, "state") : "";
        EXPECT_NE(state, "custody_unavailable") << after;
        return state;
    }

    // Both clocks moved past the invitations issued so far.
    void pastTheInvitations() { advanceBothClocks(kPastAnInvitationMillis); }

    // The core's clock and that of every actuator started from now on, moved alike.
    void advanceBothClocks(std::int64_t millis) {
        clockOffset += millis;
        machine->core().control("POST", "/_dev/clock", Json{{"advance_ms", millis}});
        machine->setActuatorEnvironment("CORVANE_TEST_WALL_CLOCK_OFFSET_MS", std::to_string(clockOffset));
    }

    // The events of one run of the step, killed after none (those it makes once `run` returns are
    // read too).
    std::vector<FileEvent> wholeRun(const std::function<void()>& run) {
        FileEventWatch watch({support, keychainDirectory});
        watch.restart();
        run();
        return watch.drain();
    }

    // The process a killed run of a step kills, when it ended by itself, and how long it may take.
    struct Victim {
        pid_t pid = -1;
        std::function<bool()> ended;
        std::chrono::milliseconds limit{0};
    };

    // For each event the stride aims at, `killAndCheck(aim)`: one run of the step from its starting
    // state, killed after that event, and the checks of what the kill left. An event whose system
    // call made another before it (a rename's second half) is aimed at again where the kill landed
    // elsewhere.
    void sweepKills(const SweepFigures& figures, const std::vector<FileEvent>& baseline, std::size_t stride,
                    const std::function<void(std::size_t aim)>& killAndCheck) {
        for (std::size_t aim : testing::sweepIndexes(baseline.size(), stride)) {
            for (int attempt = 0; attempt < kAimsPerEvent && !figures.landed.contains(aim) &&
                                  (attempt == 0 || endsASystemCall(baseline, aim));
                 ++attempt) {
                SCOPED_TRACE("kill after event " + std::to_string(aim) + " of " + std::to_string(baseline.size()) +
                             ": " + describe(baseline[aim - 1], custodyFileLabels()));
                killAndCheck(aim);
                if (HasFatalFailure()) return;
            }
        }
    }

    // Watches `watched` while `start` starts the step, kills its victim right after event `aim`,
    // lets `reap` collect what the kill left, and gives the event the kill landed after (0 when the
    // step ended first, a fatal failure).
    std::size_t killAfterEvent(std::size_t aim, const std::vector<FileEvent>& baseline,
                               const std::vector<std::string>& watched, const std::string& step,
                               const std::function<Victim()>& start, const std::function<void()>& reap) {
        FileEventWatch watch(watched);
        watch.restart();
        const Victim victim = start();
        testing::ProcessorShare share;
        share.include(victim.pid);
        if (!watch.killAfter(aim, victim.pid, victim.ended, victim.limit)) {
            [&] {
                FAIL() << "the " << step << " ended after " << watch.seen().size() << " events: "
                       << listed(watch.seen()) << "\nwhole run: " << listed(baseline);
            }();
            return 0;
        }
        reap();
        const std::size_t landing = testing::landing(watch.drain(), baseline, aim);
        // Each run from the same starting state makes the same events up to the kill.
        EXPECT_GE(landing, aim) << "killed run: " << listed(watch.seen()) << "\nwhole run: " << listed(baseline);
        return landing;
    }

    // Counts the kill that landed after event `landing`, aimed at `aim`, and says so for the checks.
    static std::string counted(SweepFigures& figures, std::size_t aim, std::size_t landing) {
        figures.count(aim, landing);
        return "killed after event " + std::to_string(landing);
    }

    // What the core knows of its delivery jobs.
    Json jobs() { return machine->core().control("GET", "/_dev/delivery-jobs"); }

    std::string support;
    std::string keychainDirectory;
    std::int64_t clockOffset = 0;
};

// The job among `listed` (the core's served or queued jobs) for a run bundle whose command names
// `evidence`: its id and payload (null when there is none).
Json jobNaming(const Json& listed, const std::string& evidence) {
    for (const Json& job : listed) {
        if (job["envelope"]["payload"]["command_descriptor"].dump().find(evidence) != std::string::npos) return job;
    }
    return nullptr;
}

// The body of the job's acknowledgement the core took (null while none).
Json acknowledgementOf(const Json& jobs, const std::string& jobID) {
    for (const Json& acknowledgement : jobs["acknowledgements"]) {
        if (acknowledgement.value("job_id", "") == jobID) return acknowledgement["body"];
    }
    return nullptr;
}

bool hasJobRecord(const std::string& directory) {
    for (const std::string& name : namesIn(directory)) {
        if (name.starts_with("job_") && name.ends_with(".json")) return true;
    }
    return false;
}

bool hasRecordOrTemporaryFile(const std::string& directory) {
    for (const std::string& name : namesIn(directory)) {
        struct stat status {};
        if (::lstat((directory + "/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) return true;
    }
    return false;
}

// No kill anywhere in an enrollment (preparing the exact-use state, the pending lifecycle record
// with its machine key, the activation, the finalization) locks the machine out: after each kill
// the pin status never says custody is unavailable; the next start leaves no temporary file and
// no custody without its marker; the setup cut off is finished by its own invitation or, once
// that expired, a new invitation enrolls; and the enrolled machine serves an agent.
TEST_F(CustodyKillSweep, NoKillInEnrollmentLocksTheMachineOut) {
    const std::size_t stride = testing::sweepStride(kStrideVariable, kEnrollmentStride);
    ASSERT_TRUE(machine->startService()) << machine->serviceErrors();
    EXPECT_EQ(machine->stopService(), 0);
    const testing::DirectorySnapshot fresh({support, keychainDirectory});

    SweepFigures figures;
    ASSERT_TRUE(machine->startService());
    std::vector<FileEvent> baseline = wholeRun([&] {
        const ProgramResult enrolled = machine->enroll();
        ASSERT_EQ(enrolled.exitStatus, 0) << enrolled.standardError;
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(machine->stopService(), 0);
    figures.events = baseline.size();
    figures.steps = eventsPerStep(baseline, {"prepare", "enroll", "activate", "finalize"});
    ASSERT_GT(figures.events, 0u);

    std::set<std::string> servedAfter;
    sweepKills(figures, baseline, stride, [&](std::size_t aim) {
        fresh.restore();
        ASSERT_TRUE(machine->startService());
        const Json request = machine->issueSetup();
        std::unique_ptr<testing::RunningEnrollment> enrollment;
        const std::size_t landing = killAfterEvent(
            aim, baseline, {support, keychainDirectory}, "enrollment",
            [&] {
                enrollment = machine->startEnrollment(request);
                return Victim{machine->servicePID(), [&] { return enrollment->ended(); }, kProgramStepLimit};
            },
            [&] {
                ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }));
                machine->stopService();
                enrollment->finish();
            });
        ASSERT_FALSE(HasFatalFailure());
        const std::string after = counted(figures, aim, landing);

        const std::string state = pinState(after);
        ASSERT_TRUE(machine->startService());
        expectCustodyTidy(after);
        std::string outcome;
        if (state == "active") {
            // The kill fell after the finalization's commit: the machine is enrolled. The
            // lifecycle client never saw the end, so the configuration is written as its end would.
            const Json ceremony = machine->core().control("GET", "/_dev/enrollment")["ceremony"];
            machine->configureEnrolled(request, textField(ceremony["approval"]["machine_seed"], "machine_seed_id"));
            outcome = "enrolled before the kill";
        } else if (const ProgramResult finished = machine->enrollWith(request); finished.exitStatus == 0) {
            outcome = "finished by its own invitation";
        } else {
            EXPECT_EQ(machine->stopService(), 0);
            pastTheInvitations();
            ASSERT_TRUE(machine->startService());
            const ProgramResult enrolled = machine->enroll();
            ASSERT_EQ(enrolled.exitStatus, 0) << after << ": " << finished.standardError << enrolled.standardError;
            outcome = "enrolled anew after its invitation expired";
        }
        ++figures.outcomes[outcome];
        // The custody a killed setup led to serves (once for each way it got there: the relay is
        // the same every time).
        if (servedAfter.insert(outcome).second) {
            approvingAgents();
            const ProgramResult agent = machine->agent({connectRequest(), mcpRequest("GET", "/v1/services", nullptr)});
            const std::vector<std::string> replies = testing::outputLines(agent.standardOutput);
            ASSERT_EQ(replies.size(), 2u) << agent.standardOutput << agent.standardError;
            EXPECT_EQ(replies[1], R"({"authorized":true,"result":{"method":"GET","path":"\/v1\/services","query":{}}})");
        }
        // Enrolled, every device key is in place: nothing of a creation cut off is left.
        expectCustodyTidy(after + ", then " + outcome);
        EXPECT_EQ(machine->stopService(), 0);
    });
    RecordProperty("enrollment_sweep", figures.text("enrollment"));
    std::cout << figures.text("enrollment (stride " + std::to_string(stride) + ")") << "\n";
}

// No kill anywhere in the maintenance reset of enrolled custody leaves custody unavailable or
// untidy after the next start, and the reset run again removes it all.
TEST_F(CustodyKillSweep, NoKillInTheResetLeavesCustodyStuck) {
    const std::size_t stride = testing::sweepStride(kStrideVariable, kResetStride);
    enrolled();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(machine->stopService(), 0);
    const testing::DirectorySnapshot enrolledCustody({support, keychainDirectory});

    SweepFigures figures;
    const std::vector<FileEvent> baseline = wholeRun([&] {
        EXPECT_EQ(machine->runActuator({"--requester-maintenance-reset"}, "approve").exitStatus, 0);
    });
    figures.events = baseline.size();
    figures.steps = {{"reset", baseline.size()}};
    ASSERT_GT(figures.events, 0u);

    sweepKills(figures, baseline, stride, [&](std::size_t aim) {
        enrolledCustody.restore();
        std::unique_ptr<testing::RunningActuator> reset;
        const std::size_t landing = killAfterEvent(
            aim, baseline, {support, keychainDirectory}, "reset",
            [&] {
                reset = machine->startActuator({"--requester-maintenance-reset"}, "approve");
                return Victim{reset->pid(), [&] { return reset->ended(); }, kProgramStepLimit};
            },
            [&] { reset->finish(); });
        ASSERT_FALSE(HasFatalFailure());
        const std::string after = counted(figures, aim, landing);

        const std::string state = pinState(after);
        ASSERT_TRUE(machine->startService());
        expectCustodyTidy(after);
        EXPECT_EQ(machine->stopService(), 0);
        const ProgramResult again = machine->runActuator({"--requester-maintenance-reset"}, "approve");
        EXPECT_EQ(again.exitStatus, 0) << after << ": " << again.standardOutput << again.standardError;
        EXPECT_EQ(machine->runActuator({"--requester-maintenance-absence-proof"}).standardOutput,
                  "{\"authorized\":true,\"state\":\"all_absent\"}\n")
            << after;
        ++figures.outcomes["read " + state + ", then reset"];
    });
    RecordProperty("reset_sweep", figures.text("reset"));
    std::cout << figures.text("reset (stride " + std::to_string(stride) + ")") << "\n";
}

// No kill anywhere in the installation of the profile an agent's connect brings (a lifecycle store
// of the active record) leaves custody unavailable or untidy after the next start, and the agent's
// connect then relays its request.
TEST_F(CustodyKillSweep, NoKillInAProfileInstallationLeavesCustodyStuck) {
    const std::size_t stride = testing::sweepStride(kStrideVariable, kProfileStride);
    enrolled();
    ASSERT_FALSE(HasFatalFailure());
    approvingAgents();
    EXPECT_EQ(machine->stopService(), 0);
    const testing::DirectorySnapshot enrolledCustody({support, keychainDirectory});
    const std::vector<Json> connectAndRelay{connectRequest(), mcpRequest("GET", "/v1/services", nullptr)};
    const std::string relayed = R"({"authorized":true,"result":{"method":"GET","path":"\/v1\/services","query":{}}})";

    ASSERT_TRUE(machine->startService());
    SweepFigures figures;
    const std::vector<FileEvent> baseline = wholeRun([&] {
        const ProgramResult agent = machine->agent({connectRequest()});
        EXPECT_EQ(agent.exitStatus, 0) << agent.standardError;
    });
    EXPECT_EQ(machine->stopService(), 0);
    figures.events = baseline.size();
    figures.steps = {{"profile installation", baseline.size()}};
    ASSERT_GT(figures.events, 0u);

    sweepKills(figures, baseline, stride, [&](std::size_t aim) {
        enrolledCustody.restore();
        ASSERT_TRUE(machine->startService());
        std::unique_ptr<testing::AgentSession> connecting;
        const std::size_t landing = killAfterEvent(
            aim, baseline, {support, keychainDirectory}, "installation",
            [&] {
                connecting = machine->agentSession();
                connecting->send(connectRequest());
                return Victim{machine->servicePID(), [] { return false; }, kServiceStepLimit};
            },
            [&] {
                ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }));
                machine->stopService();
                connecting->finish();
            });
        ASSERT_FALSE(HasFatalFailure());
        const std::string after = counted(figures, aim, landing);

        const std::string state = pinState(after);
        EXPECT_EQ(state, "active") << after;
        ASSERT_TRUE(machine->startService());
        expectCustodyTidy(after);
        const ProgramResult agent = machine->agent(connectAndRelay);
        const std::vector<std::string> replies = testing::outputLines(agent.standardOutput);
        ASSERT_EQ(replies.size(), 2u) << after << ": " << agent.standardOutput << agent.standardError;
        EXPECT_EQ(replies[1], relayed) << after;
        EXPECT_EQ(machine->stopService(), 0);
        ++figures.outcomes["read " + state + ", then connected and relayed"];
    });
    RecordProperty("profile_sweep", figures.text("profile installation"));
    std::cout << figures.text("profile installation (stride " + std::to_string(stride) + ")") << "\n";
}

// No kill anywhere in a run bundle's job, from the agent's request through the grant's spending,
// the job's record, the command's start and its outcome kept, to the acknowledgement the core took,
// spends a grant twice or leaves a job unanswered: after each kill the pin status never says
// custody is unavailable; the next start leaves no temporary file and no custody without its
// marker; the agent hears the job's outcome ("not run" only when the command never ran, an unknown
// outcome only for a job cut off once its command started); the command ran at most once; the
// same grant served again is refused without running; and no record is left once the core has the
// outcome.
TEST_F(CustodyKillSweep, NoKillInARunBundleSpendsItsGrantTwiceOrLeavesItUnanswered) {
    const std::size_t stride = testing::sweepStride(kStrideVariable, kRunBundleStride);
    enrolled();
    ASSERT_FALSE(HasFatalFailure());
    approvingAgents();
    EXPECT_EQ(machine->stopService(), 0);
    const std::string records = requesterDeliveryJobRecordsDirectory();
    ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
    const std::vector<std::string> watched{support, keychainDirectory, records};
    const testing::DirectorySnapshot enrolledCustody(watched);
    const std::string runBundles = "/v1/vault/secret-actions/run-bundles";
    const std::string notRun = "not run: the requester actuator stopped before the job's command started";
    const std::string restarted = "not run: the actuator restarted before the job started";
    const std::string unknown = "the outcome is unknown: the requester actuator stopped while the job ran";
    const auto recordsGone = [&] { return !hasRecordOrTemporaryFile(records); };

    SweepFigures figures;
    std::vector<FileEvent> baseline;
    ASSERT_TRUE(machine->startService());
    {
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        ASSERT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed");
        const std::string evidence = machine->home().path() + "/runs-whole";
        FileEventWatch watch(watched);
        watch.restart();
        const Json queued = readJSONOrThrow(agent->ask(mcpRequest("POST", runBundles, countingRunBundle(evidence))));
        ASSERT_EQ(queued["authorized"], true) << queued;
        const Json outcome = outcomeOf(*agent, textField(queued["result"], "request_id"));
        ASSERT_EQ(outcome["result"]["result"]["status"], "inject_delivered") << outcome;
        ASSERT_TRUE(testing::eventually(recordsGone));
        baseline = watch.drain();
        EXPECT_EQ(agent->finish(), 0);
    }
    EXPECT_EQ(machine->stopService(), 0);
    figures.events = baseline.size();
    figures.steps = {{"run bundle", baseline.size()}};
    ASSERT_GT(figures.events, 0u);

    sweepKills(figures, baseline, stride, [&](std::size_t aim) {
        enrolledCustody.restore();
        ASSERT_TRUE(machine->startService());
        const std::string evidence = machine->home().path() + "/runs-" + std::to_string(figures.kills);
        std::string requestID;
        std::size_t landing = 0;
        {
            const std::unique_ptr<testing::AgentSession> asking = machine->agentSession();
            ASSERT_EQ(readJSONOrThrow(asking->ask(connectRequest()))["result"]["status"], "completed");
            landing = killAfterEvent(
                aim, baseline, watched, "job",
                [&] {
                    asking->send(mcpRequest("POST", runBundles, countingRunBundle(evidence)));
                    return Victim{machine->servicePID(), [] { return false; }, kServiceStepLimit};
                },
                [&] {
                    ASSERT_TRUE(testing::eventually([&] { return machine->serviceEnded(); }));
                    machine->stopService();
                    // The request's answer, when it came before the kill (the controller answers each line).
                    const std::optional<Json> queued = readJSON(asking->nextLine());
                    if (queued && queued->value("authorized", false)) {
                        requestID = textField((*queued)["result"], "request_id");
                    }
                    asking->finish();
                });
        }
        ASSERT_FALSE(HasFatalFailure());
        const std::string after = counted(figures, aim, landing);
        const auto runs = [&] {
            return std::filesystem::exists(evidence) ? testing::readTextFile(evidence) : std::string();
        };
        Json job = jobNaming(jobs()["served"], evidence);
        const bool taken = !job.is_null();
        if (!taken) job = jobNaming(jobs()["queued"]["native-action"], evidence);
        // Taken, yet killed before its record was in place: the machine knows nothing of the job,
        // whose command never started; the core tells its agent once the run's limit has passed.
        const bool takenUnrecorded =
            taken && !hasJobRecord(records) && acknowledgementOf(jobs(), textField(job, "job_id")).is_null();
        if (takenUnrecorded) advanceBothClocks(kPastARunLimitMillis);

        const std::string state = pinState(after);
        ASSERT_TRUE(machine->startService());
        expectCustodyTidy(after);
        const std::unique_ptr<testing::AgentSession> agent = machine->agentSession();
        ASSERT_EQ(readJSONOrThrow(agent->ask(connectRequest()))["result"]["status"], "completed") << after;
        std::string outcome;
        if (job.is_null()) {
            // The request never reached the core: nothing to answer, nothing ran.
            EXPECT_TRUE(requestID.empty()) << after;
            outcome = "never reached the core";
        } else {
            const std::string jobID = textField(job, "job_id");
            Json acknowledged;
            if (!requestID.empty()) {
                const Json heard = outcomeOf(*agent, requestID);
                if (takenUnrecorded) {
                    EXPECT_EQ(heard["result"].value("status", ""), "outcome_unknown") << after << ": " << heard;
                } else {
                    ASSERT_EQ(heard["result"].value("status", ""), "completed") << after << ": " << heard;
                    acknowledged = heard["result"]["result"];
                }
            } else if (!takenUnrecorded) {
                // The agent never heard its request id: the core's acknowledgement is what it would hear.
                ASSERT_TRUE(testing::eventually([&] { return !acknowledgementOf(jobs(), jobID).is_null(); },
                                                testing::kServiceStartLimit))
                    << after << ": the job is never answered";
                acknowledged = acknowledgementOf(jobs(), jobID);
            }
            const std::string reason =
                acknowledged.is_null() ? "" : acknowledged["details"].value("failure_reason", "");
            if (takenUnrecorded) {
                EXPECT_EQ(runs(), "") << after << ": the command ran without a record";
                outcome = "taken unrecorded, outcome unknown at the run's limit";
            } else if (acknowledged["status"] == "inject_delivered") {
                EXPECT_EQ(runs(), "run\n") << after;
                outcome = "delivered";
            } else if (reason == notRun || reason == restarted) {
                EXPECT_EQ(runs(), "") << after << ": answered not run, yet it ran";
                outcome = "not run";
            } else {
                EXPECT_EQ(reason, unknown) << after << ": " << acknowledged;
                outcome = "outcome unknown";
            }
            EXPECT_TRUE(runs() == "" || runs() == "run\n") << after << ": the command ran once at most";

            // The same grant served again is refused, and its command does not run again. (The
            // job is queued to expire a delivery's lifetime from now: the core would drop it
            // unserved once the clocks moved past the payload's own expiry.)
            const std::int64_t coreNow =
                intField(machine->core().control("POST", "/_dev/clock", Json{{"advance_ms", 0}}), "now_ms").value_or(0);
            const std::string replayID = textField(
                machine->core().control("POST", "/_dev/delivery-jobs",
                                        Json{{"capability", "native-action"},
                                             {"payload", job["envelope"]["payload"]},
                                             {"expires_at_epoch_ms", coreNow + kReplayLifetimeMillis}})
                    ["delivery_job"],
                "job_id");
            const std::string ranBefore = runs();
            ASSERT_TRUE(testing::eventually([&] { return !acknowledgementOf(jobs(), replayID).is_null(); },
                                            testing::kServiceStartLimit))
                << after << ": the replay is never answered";
            EXPECT_EQ(acknowledgementOf(jobs(), replayID)["status"], "inject_failed") << after;
            EXPECT_EQ(runs(), ranBefore) << after << ": the replayed grant ran the command again";
        }
        EXPECT_TRUE(testing::eventually(recordsGone, testing::kServiceStartLimit))
            << after << ": a record or temporary file is left once the core has the outcome";
        EXPECT_EQ(agent->finish(), 0);
        EXPECT_EQ(machine->stopService(), 0);
        ++figures.outcomes["read " + state + ", " + outcome];
    });
    RecordProperty("run_bundle_sweep", figures.text("run bundle"));
    std::cout << figures.text("run bundle (stride " + std::to_string(stride) + ")") << "\n";
}

// No kill anywhere in the runtime rebind to a build staged beside the running one (the lifecycle
// record's pins moved to the successor) leaves custody unavailable: after each kill the pin status
// names the running build or the staged one, the rebind run again moves the pins (or finds them
// moved), and the pin status then names the staged build. Where the kill fell before the record
// moved, the running build still serves: its start leaves custody tidy.
TEST_F(CustodyKillSweep, NoKillInARuntimeRebindLeavesCustodyStuck) {
    const std::size_t stride = testing::sweepStride(kStrideVariable, kRebindStride);
    enrolled();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(machine->stopService(), 0);
    // A successor staged beside the running build, under its runtime digest.
    const std::string builds = std::filesystem::path(machine->component("x")).parent_path().parent_path();
    testing::RuntimeBuild staged;
    const std::string successor = builds + "/" + textField(staged.receipt(), "runtime_digest");
    staged.moveBuildDirectory(successor);
    const testing::DirectorySnapshot enrolledCustody({support, keychainDirectory});
    const std::vector<std::string> rebind{"--requester-runtime-rebind", successor};
    const auto printed = [](const std::string& status) {
        return "{\"authorized\":true,\"status\":\"" + status + "\"}\n";
    };

    SweepFigures figures;
    const std::vector<FileEvent> baseline = wholeRun([&] {
        const ProgramResult rebound = machine->runActuator(rebind);
        EXPECT_EQ(rebound.standardOutput, printed("rebound")) << rebound.standardError;
    });
    EXPECT_EQ(pinState("the whole rebind"), "staged");
    figures.events = baseline.size();
    figures.steps = {{"rebind", baseline.size()}};
    ASSERT_GT(figures.events, 0u);

    sweepKills(figures, baseline, stride, [&](std::size_t aim) {
        enrolledCustody.restore();
        std::unique_ptr<testing::RunningActuator> running;
        const std::size_t landing = killAfterEvent(
            aim, baseline, {support, keychainDirectory}, "rebind",
            [&] {
                running = machine->startActuator(rebind);
                return Victim{running->pid(), [&] { return running->ended(); }, kProgramStepLimit};
            },
            [&] { running->finish(); });
        ASSERT_FALSE(HasFatalFailure());
        const std::string after = counted(figures, aim, landing);

        const std::string state = pinState(after);
        EXPECT_TRUE(state == "active" || state == "staged") << after << ": " << state;
        // Where the record already pins the staged build, what the kill left (the next record
        // named by the high water, a cut-off item write) is the successor's start to finish and
        // remove: the running build no longer serves, and the staged one here is a stand-in.
        if (state == "active") {
            // The record still pins the running build, which serves.
            ASSERT_TRUE(machine->startService()) << after << ": " << machine->serviceErrors();
            expectCustodyTidy(after);
            EXPECT_EQ(machine->stopService(), 0);
        }
        const ProgramResult again = machine->runActuator(rebind);
        EXPECT_EQ(again.standardOutput, printed(state == "staged" ? "already_current" : "rebound"))
            << after << ": " << again.standardError;
        EXPECT_EQ(pinState(after + ", then rebound"), "staged");
        ++figures.outcomes["read " + state + ", then rebound"];
    });
    RecordProperty("rebind_sweep", figures.text("rebind"));
    std::cout << figures.text("rebind (stride " + std::to_string(stride) + ")") << "\n";
}

}  // namespace
}  // namespace corvane
