#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "actuator/foundation/custody_marker.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/lifecycle_store_internal.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "actuator/runtime/runtime_pins.hpp"
#include "actuator/service/actuator_service.hpp"
#include "platform/files/exclusive_file_lock.hpp"
#include "platform/xpc/client_connection.hpp"
#include "platform/xpc/socket_path.hpp"
#include "tests/programs/controller_lines.hpp"
#include "tests/support/actuator_service_program.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/spawned_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/skip_when_root.hpp"

namespace corvane {
namespace {

using testing::fileLines;
using testing::withoutJobPlacementLine;
using testing::hasEnded;
using testing::kServiceStartLimit;
using testing::listensAt;
using testing::words;
using testing::ProgramResult;
using testing::RuntimeBuild;

constexpr const char* kActuatorName = "corvane-requester-actuator";
// A refused peer leaves one line, with the reason; a peer of no kind is not recognised by any check.
constexpr const char* kRefusedStrangerLine =
    "stage=browser_not_admitted check=peer_connection_refused reason=peer_not_recognized";

std::string pinStatusPrinted(const std::string& state) {
    return "{\"authorized\":true,\"state\":\"" + state + "\"}\n";
}

std::string rebindPrinted(const std::string& status) {
    return "{\"authorized\":true,\"status\":\"" + status + "\"}\n";
}

std::string rebindRefusalPrinted(const std::string& reasonCode) {
    return "{\"authorized\":false,\"reason_code\":\"" + reasonCode + "\",\"retryable\":false,\"status\":\"refused\"}\n";
}

// The parent of a process, from /proc/<pid>/stat (read after the last ")", which ends the name).
std::optional<pid_t> parentOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::vector<std::string> fields = words(stat.substr(end + 1));
    if (fields.size() < 2) return std::nullopt;
    return static_cast<pid_t>(std::stol(fields[1]));
}

// Whether a child of this process waits for a file lock: /proc/locks lists a waiting request with
// "->" before its type, followed by the waiter's pid.
bool aChildWaitsForALock() {
    for (const std::string& line : fileLines("/proc/locks")) {
        std::vector<std::string> fields = words(line);
        if (fields.size() < 6 || fields[1] != "->") continue;
        if (parentOf(fields[5]) == getpid()) return true;
    }
    return false;
}

// A ping from this test process, which is no peer the service admits: refused with 4099.
void expectAPeerOfNoKindRefused() {
    std::atomic<bool> replied{false};
    std::atomic<std::int64_t> refusal{0};
    auto client = xpc::ClientConnection::toService(std::string(requesterActuatorMachServiceName));
    client->send(
        "pingWithReply:", std::nullopt, [&](const Json&) { replied = true; },
        [&](const CorvaneError& error) { refusal = error.is("NSCocoaErrorDomain", 4099) ? 4099 : -1; });
    ASSERT_TRUE(testing::eventually([&] { return replied || refusal != 0; }));
    EXPECT_FALSE(replied);
    EXPECT_EQ(refusal, 4099);
}

// Each case has its own home; the programs under test inherit it through the environment.
class ActuatorDistribution : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WHEN_ROOT();
        running_ = std::make_unique<RuntimeBuild>(testing::installedActuator(CORVANE_ACTUATOR_PATH));
    }

    std::string actuator() const { return running_->componentPath(kActuatorName); }
    ProgramResult run(const std::vector<std::string>& arguments) const { return testing::runProgram(actuator(), arguments); }
    ProgramResult pinStatus() const { return run({"--requester-runtime-pin-status"}); }
    ProgramResult rebind(const std::string& candidate) const { return run({"--requester-runtime-rebind", candidate}); }

    RequesterMeasuredRuntime measuredRunning() const { return testing::measuredStagedBuild(running_->buildDirectory(), running_->carrierPath()); }
    static RequesterMeasuredRuntime measuredStaged(const std::string& directory) { return requesterMeasuredStagedBuild(directory); }

    // Another build, carrier inside, staged beside the running one under `name` (none: its own
    // runtime digest, the only name a successor is taken under).
    std::string stageSibling(const std::optional<std::string>& name = std::nullopt) const {
        RuntimeBuild sibling;
        std::string destination = running_->buildsDirectory() + "/" + name.value_or(textField(sibling.receipt(), "runtime_digest"));
        sibling.moveBuildDirectory(destination);
        return destination;
    }

    static Bytes storedLifecycle() { return loadKeyRepresentation(requesterLifecycleKeyReference, nullptr); }

    testing::TemporaryHome home_;
    std::unique_ptr<RuntimeBuild> running_;
};

TEST_F(ActuatorDistribution, TheServiceStartsFromAnIntactDistributionAndRefusesAPeerOfNoKind) {
    const std::string logFile = home_.path() + "/actuator.log";
    testing::ScopedEnvironment log("CORVANE_TEST_LOG_FILE", logFile);
    const std::string socket = xpc::serviceSocketPath(std::string(requesterActuatorMachServiceName));
    testing::ActuatorServiceProgram service(actuator(), home_.path() + "/config.json");
    ASSERT_TRUE(service.listening()) << "the service ended before it listened";

    expectAPeerOfNoKindRefused();
    EXPECT_TRUE(testing::eventually([&] { return !withoutJobPlacementLine(fileLines(logFile)).empty(); }));
    EXPECT_EQ(withoutJobPlacementLine(fileLines(logFile)), std::vector<std::string>{kRefusedStrangerLine});

    EXPECT_EQ(service.stop(), 0);
    EXPECT_NE(access(socket.c_str(), F_OK), 0) << "the listener leaves its socket behind";
}

// The journal library drops a record nobody takes and still answers success: where no journal
// listens (a container, as the run command meets it), the refusal's lines reach whoever started the
// service on its standard error, each with its time and the program's name. A healthy controller's
// connection adds no line; a stranger and a controller refused because a pinned file of the running
// build changed add one each, naming their reasons apart.
TEST_F(ActuatorDistribution, WhereNoJournalListensTheServiceWritesARefusalsLinesToItsStandardError) {
    testing::ScopedEnvironment noTestLog("CORVANE_TEST_LOG_FILE", std::nullopt);
    testing::ScopedEnvironment noJournal("CORVANE_TEST_JOURNAL_SOCKET", home_.path() + "/no-journal-here/socket");
    const std::string errorFile = home_.path() + "/actuator.stderr";
    testing::ActuatorServiceProgram service(actuator(), home_.path() + "/config.json", home_.path() + "/actuator.stdout",
                                            errorFile);
    ASSERT_TRUE(service.listening()) << "the service ended before it listened";

    const std::string controller = running_->componentPath("corvane-requester-controller");
    const std::string ping = std::string(testing::kControllerPingLine) + "\n";
    ProgramResult served = testing::runProgram(controller, {"--requester-controller-stdio"}, ping);
    EXPECT_EQ(Json::parse(served.standardOutput, nullptr, false).value("authorized", false), true)
        << served.standardOutput;

    expectAPeerOfNoKindRefused();
    EXPECT_TRUE(testing::eventually([&] { return !fileLines(errorFile).empty(); }));

    // A pinned file of the running build changes under the service (a byte appended to the worker).
    const std::string worker = running_->componentPath("corvane-requester-browser-worker");
    ASSERT_EQ(chmod(worker.c_str(), 0700), 0);
    std::ofstream(worker, std::ios::app | std::ios::binary) << '\n';
    ProgramResult refused = testing::runProgram(controller, {"--requester-controller-stdio"}, ping);
    EXPECT_EQ(refused.standardOutput, testing::kControllerConnectionFailed + "\n");
    EXPECT_TRUE(testing::eventually([&] { return withoutJobPlacementLine(fileLines(errorFile)).size() >= 2; }));

    const std::string linePrefix = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z " +
                                   std::string(kActuatorName) + "\\[" + std::to_string(service.pid()) + "\\]: ";
    const std::vector<std::string> lines = withoutJobPlacementLine(fileLines(errorFile));
    ASSERT_EQ(lines.size(), 2u) << testing::readTextFile(errorFile);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(linePrefix + kRefusedStrangerLine))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(linePrefix + "stage=browser_not_admitted "
                                                                   "check=peer_connection_refused reason=runtime_[a-z_]+.*")))
        << lines[1];
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(ActuatorDistribution, TheServiceRefusesToStartWhenTheControllerIsNotTheCompiledInOne) {
    running_->replaceComponent("corvane-requester-controller", "#!/bin/sh\n# another controller\nexit 0\n",
                               "app.corvane.requester.controller.dev");
    // The resealed receipt holds together: only the actuator's compiled-in digest tells.
    ASSERT_NO_THROW(measuredRunning());
    ProgramResult result = run({"--requester-actuator-xpc", home_.path() + "/config.json"});
    EXPECT_EQ(withoutJobPlacementLine(result.standardError), "requester actuator runtime verification failed\n");
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.exitStatus, 78);
}

// The pin status measures the running build, then each staged build beside it (never the running
// one again: it has no carrier of its own). A directory there that does not measure is named with
// the file that refused, as the build's, not a browser's.
TEST_F(ActuatorDistribution, PinStatusNamesTheBuildTheRecordPins) {
    const std::string sibling = stageSibling();
    const std::string notABuild = running_->buildsDirectory() + "/not-a-build";
    struct Case {
        std::string state;
        std::function<void()> custody;
        std::vector<std::string> lines = {};
    };
    auto pinnedElsewhere = [&] {
        RequesterMeasuredRuntime elsewhere = measuredRunning();
        elsewhere.runtimeDigest = sha256Hex(std::string_view("a build that is nowhere here"));
        testing::storeActiveRecordPinning(elsewhere);
    };
    const std::vector<Case> cases{
        {"not_enrolled", [] {}},
        {"setup_pending", [&] { testing::storeSetupPendingRecordPinning(measuredRunning()); }},
        {"active", [&] { testing::storeActiveRecordPinning(measuredRunning()); }},
        {"staged", [&] { testing::storeActiveRecordPinning(measuredStaged(sibling)); }},
        {"unavailable", pinnedElsewhere},
        {"unavailable",
         [&] {
             pinnedElsewhere();
             ASSERT_EQ(mkdir(notABuild.c_str(), 0700), 0);
         },
         {"stage=runtime_not_verified check=file_open_failed file=" + notABuild + "/runtime-receipt.carrier"}},
        {"custody_unavailable",
         [&] {
             testing::storeActiveRecordPinning(measuredRunning());
             storeKeychainData(bytesOf("{\"not\":\"an envelope\"}"), requesterLifecycleKeyReference, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        testing::TemporaryHome caseHome;
        c.custody();
        const std::string logFile = caseHome.path() + "/actuator.log";
        testing::ScopedEnvironment log("CORVANE_TEST_LOG_FILE", logFile);
        ProgramResult result = pinStatus();
        EXPECT_EQ(result.standardOutput, pinStatusPrinted(c.state));
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(fileLines(logFile), c.lines);
        rmdir(notABuild.c_str());
    }
}

TEST_F(ActuatorDistribution, RebindMovesThePinToTheStagedSuccessorOnce) {
    testing::storeActiveRecordPinning(measuredRunning());
    const std::string successor = stageSibling();
    const Json before = loadRequesterLifecycleRecord();

    ProgramResult rebound = rebind(successor);
    EXPECT_EQ(rebound.standardOutput, rebindPrinted("rebound"));
    EXPECT_EQ(rebound.exitStatus, 0);

    // Only the pins moved.
    Json expected = before;
    for (const auto& [field, value] : requesterRuntimePinFields(measuredStaged(successor))) expected[field] = value;
    EXPECT_EQ(loadRequesterLifecycleRecord(), expected);
    EXPECT_EQ(pinStatus().standardOutput, pinStatusPrinted("staged"));

    ProgramResult again = rebind(successor);
    EXPECT_EQ(again.standardOutput, rebindPrinted("already_current"));
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(loadRequesterLifecycleRecord(), expected);

    // The running build holds custody no longer, so it no longer serves.
    ProgramResult service = run({"--requester-actuator-xpc", home_.path() + "/config.json"});
    EXPECT_EQ(withoutJobPlacementLine(service.standardError), "requester actuator runtime verification failed\n");
    EXPECT_EQ(service.exitStatus, 78);
}

TEST_F(ActuatorDistribution, RebindRefusalsLeaveTheRecordAsItWas) {
    const std::string successor = stageSibling();
    const std::string misnamed = stageSibling("next");
    const std::string link = running_->buildsDirectory() + "/link";
    ASSERT_EQ(symlink(successor.c_str(), link.c_str()), 0);
    struct Case {
        std::string name;
        bool setupPending;
        std::string candidate;
        std::string reasonCode;
    };
    const std::vector<Case> cases{
        {"setup in progress", true, successor, "runtime_rebind_setup_in_progress"},
        {"link to the successor", false, link, "runtime_rebind_candidate_path_refused"},
        {"not named by its digest", false, misnamed, "runtime_rebind_candidate_path_refused"},
        {"not beside the running build", false, running_->root(), "runtime_rebind_candidate_path_refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryHome caseHome;
        if (c.setupPending) testing::storeSetupPendingRecordPinning(measuredRunning());
        else testing::storeActiveRecordPinning(measuredRunning());
        const Bytes stored = storedLifecycle();
        ProgramResult result = rebind(c.candidate);
        EXPECT_EQ(result.standardOutput, rebindRefusalPrinted(c.reasonCode));
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(storedLifecycle(), stored);
    }
}

TEST_F(ActuatorDistribution, ARecordWrittenWhileTheRebindReadsIsRepinnedNotOverwritten) {
    testing::storeActiveRecordPinning(measuredRunning());
    const std::string successor = stageSibling();
    Json changed = loadRequesterLifecycleRecord();
    changed["approved_profiles"] = Json::array({Json{{"client_profile_id", "profile-1"}, {"status", "active"}}});

    // Declared before the lock, so that a failed assertion releases the lock before it waits.
    std::future<ProgramResult> rebinding;
    std::optional<files::ExclusiveFileLock> writeLock(std::in_place, requesterLifecycleWriteLockPath());
    ASSERT_TRUE(writeLock->held());
    rebinding = std::async(std::launch::async, [&] { return rebind(successor); });
    // The rebind reads the record and its write expectation together under the write lock; this
    // store lands after the rebind started and before it read either.
    ASSERT_TRUE(testing::eventually(aChildWaitsForALock, kServiceStartLimit));
    storeRequesterLifecycleRecordLocked(changed, nullptr, std::nullopt);
    writeLock.reset();

    ProgramResult result = rebinding.get();
    EXPECT_EQ(result.standardOutput, rebindPrinted("rebound"));
    EXPECT_EQ(result.exitStatus, 0);
    Json expected = changed;
    for (const auto& [field, value] : requesterRuntimePinFields(measuredStaged(successor))) expected[field] = value;
    EXPECT_EQ(loadRequesterLifecycleRecord(), expected);
}

TEST_F(ActuatorDistribution, TheServiceStartsWithCustodyLockedToAPreviousBuildAndSaysSo) {
    // The marker names this actuator's identifier with the requirement of another signer.
    std::optional<Json> identity = signingIdentity(actuator());
    ASSERT_TRUE(identity.has_value());
    const Json marker{{"type", "corvane.requester_custody_marker.v1"},
                      {"version", 1},
                      {"identifier", textField(*identity, "identifier")},
                      {"team_identifier", "OTHERTEAM1"},
                      {"designated_requirement", "anchor apple generic and certificate leaf[subject.OU] = \"OTHERTEAM1\""}};
    ::mkdir(home_.applicationSupport().c_str(), 0700);
    testing::writeTextFile(requesterCustodyMarkerURL(), canonicalJSONText(marker));

    const std::string socket = xpc::serviceSocketPath(std::string(requesterActuatorMachServiceName));
    const std::string errors = home_.path() + "/service.stderr";
    // The shell hands its process to the service, with standard error in a file.
    testing::SpawnedProcess service("/bin/sh", {"sh", "-c", "exec \"$0\" --requester-actuator-xpc \"$1\" 2>\"$2\"",
                                                actuator(), home_.path() + "/config.json", errors});
    ASSERT_TRUE(testing::eventually([&] { return listensAt(socket) || hasEnded(service.pid()); }, kServiceStartLimit));
    ASSERT_TRUE(listensAt(socket)) << "the service ended before it listened: " << testing::readTextFile(errors);

    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.finish(), 0);
    EXPECT_EQ(withoutJobPlacementLine(testing::readTextFile(errors)), kCustodyLockedNotice);
}

}  // namespace
}  // namespace corvane
