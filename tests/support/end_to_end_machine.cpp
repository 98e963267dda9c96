/*
 * Runs the programs of one machine in a private home and keeps what they write, so that a test can
 * search it afterwards. The constructor lays out the home, the signed administration program, the
 * staged extension and the browser; enrollment then writes the configuration whose path
 * startService() hands to the service. Runs that are waited for go through kept(), while runs left
 * going get a handle that owns the child's process id and pipes until its finish() reaps the
 * child. Both take their file numbers from captured_, so names do not clash; services count
 * separately in serviceStarts_. capturedFiles() lists the results and secretExposures() searches
 * such a list.
 */
#include "tests/support/end_to_end_machine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/browser_worker_admission.hpp"
#include "actuator/runtime/extension_observation.hpp"
#include "common/output_writes.hpp"
#include "platform/text/base64.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/test_pki.hpp"

namespace corvane::testing {
namespace {

// The device owner's answers the service is given: one per prompt of a setup, with room to spare.
constexpr const char* kDeviceOwnerApproves = "approve,approve,approve,approve,approve,approve,approve,approve";

std::string lines(const std::vector<Json>& requests) {
    std::string text;
    for (const Json& request : requests) text += request.dump() + "\n";
    return text;
}

// Gives full paths in the order readdir() yields them, without descending into subdirectories. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> files;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") files.push_back(directory + "/" + name);
        }
        closedir(dir);
    }
    return files;
}

}  // namespace

// The order matters: the build comes first because the extension manifest staged at the end is
// read from its directory, and the directories are made parent first because mkdir() creates only
// one level at a time. configurationPath_ is only named here; configureEnrolled() writes the file.
EndToEndMachine::EndToEndMachine(const EndToEndPrograms& programs) {
    RuntimeBuildOptions options = installedActuator(programs.actuator);
    options.browserWorkerPath = programs.browserWorker;
    options.extensionFiles = programs.extension;
    build_ = std::make_unique<RuntimeBuild>(options);
    configurationPath_ = home_.path() + "/requester-actuator.json";
    // The administration app of a development machine, as the run command signs it.
    administrator_ = home_.path() + "/corvane-development-administrator";
    // The copy is signed, not the program the test was given, so the same input can serve several
    // machines.
    copyFile(programs.administrator, administrator_);
    signForTest(administrator_, "app.corvane.macadmin.local", &TestPki::shared().appleDevelopment());
    captures_ = home_.path() + "/captured";
    ::mkdir(captures_.c_str(), 0700);
    // The extension as the distribution ships it, staged where the browser loads it from, and the
    // browser's profile. A browser runs only a tree staged before it started: staged here, it is
    // older than any browser a test starts.
    for (const std::string& directory : {home_.path() + "/.local", home_.path() + "/.local/share",
                                         home_.applicationSupport(), home_.applicationSupport() + "/Chrome Extension",
                                         home_.path() + "/DevTools Chrome Profile", home_.path() + "/browser"}) {
        ::mkdir(directory.c_str(), 0700);
    }
    const std::string stagedRoot = requesterStagedChromeExtensionURL();
    writeExtensionTree(stagedRoot, programs.extension.empty() ? sampleExtensionFiles() : programs.extension);
    stageExtensionManifest(stagedRoot, readFileBytes(build_->buildDirectory() + "/corvane-chrome-extension.json"));
    browser_ = home_.path() + "/browser/chromium";
    copyFile(CORVANE_TEST_BROWSER_LAUNCHER_PATH, browser_);
}

EndToEndMachine::~EndToEndMachine() {
    // stopService() dereferences service_, hence the check. The members are still alive in this
    // body, so the service ends before its home and core are destroyed.
    if (service_) stopService();
}

bool EndToEndMachine::startService(const std::map<std::string, std::string>& environment) {
    // Counted before use, so the first start writes service-1.*; serviceErrors() and
    // serviceJournal() rebuild the name from the same counter.
    const std::string name = captures_ + "/service-" + std::to_string(++serviceStarts_);
    ScopedEnvironment log("CORVANE_TEST_LOG_FILE", name + ".journal");
    ScopedEnvironment owner("CORVANE_TEST_DEVICE_OWNER", std::string(kDeviceOwnerApproves));
    // Declared after `log` and `owner`, so these entries are applied later and undone first: a
    // test can replace the journal path or the owner's answers for this start.
    std::vector<std::unique_ptr<ScopedEnvironment>> added;
    std::map<std::string, std::string> combined = actuatorEnvironment_;
    // The call's own values win over the machine's: with A=1 from setActuatorEnvironment() and A=2
    // given here, this start sees A=2, and the next one A=1 again, because only the copy is
    // changed.
    for (const auto& [key, value] : environment) combined[key] = value;
    for (const auto& [key, value] : combined) added.push_back(std::make_unique<ScopedEnvironment>(key, value));
    // service_ stays set even when the program ended before listening, so serviceRuns() is then
    // true and stopService() can still collect the exit status.
    service_ = std::make_unique<ActuatorServiceProgram>(component("corvane-requester-actuator"), configurationPath_,
                                                        name + ".stdout", name + ".stderr", serviceCgroup_);
    return service_->listening();
}

// Also true before the first start and after stopService(), when there is no service object.
bool EndToEndMachine::serviceEnded() const { return !service_ || hasEnded(service_->pid()); }

std::string EndToEndMachine::serviceErrors() const {
    return readTextFile(captures_ + "/service-" + std::to_string(serviceStarts_) + ".stderr");
}

std::string EndToEndMachine::serviceJournal() const {
    return readTextFile(captures_ + "/service-" + std::to_string(serviceStarts_) + ".journal");
}

// Needs a service object: call it only while serviceRuns(). The start counter is left alone, so
// the errors and journal of the stopped service stay readable.
int EndToEndMachine::stopService() {
    const int status = service_->stop();
    service_.reset();
    return status;
}

// Takes the next number for both files: after six captures, an agent run is stored as
// 7-agent.stdout and 7-agent.stderr. The result is handed back unchanged.
ProgramResult EndToEndMachine::kept(const std::string& name, ProgramResult result) {
    const std::string base = captures_ + "/" + std::to_string(++captured_) + "-" + name;
    writeTextFile(base + ".stdout", result.standardOutput);
    writeTextFile(base + ".stderr", result.standardError);
    return result;
}

ProgramResult EndToEndMachine::enroll() { return enrollWith(issueSetup()); }

Json EndToEndMachine::issueSetup(const Json& options) {
    return core_.control("POST", "/_dev/administrator/setup", options)["request"];
}

// The controller's path goes to the administration program as its argument and the request as its
// input. Only exit status 0 writes the configuration; output that does not parse as JSON then
// gives an empty seeded machine id instead of an error.
ProgramResult EndToEndMachine::enrollWith(const Json& request) {
    ProgramResult result =
        kept("lifecycle-client", runProgram(administrator_, {component("corvane-requester-controller")}, request.dump()));
    if (result.exitStatus == 0) {
        const std::optional<Json> line = readJSON(result.standardOutput);
        configureEnrolled(request, line ? textField(memberOrNull(*line, "machine_seed"), "machine_seed_id") : "");
    }
    return result;
}

void EndToEndMachine::configureEnrolled(const Json& request, const std::string& seededMachineID) {
    writeTextFile(configurationPath_, Json{{"base_url", core_.url()},
                                           {"seeded_machine_id", seededMachineID},
                                           {"hosted_tenant_id", request["hosted_tenant_id"]}}
                                          .dump());
}

// Takes its number here, as the files are named before the run ends. Nothing writes the
// configuration for this run: a test that goes on to use the actuator calls configureEnrolled()
// itself.
std::unique_ptr<RunningEnrollment> EndToEndMachine::startEnrollment(const Json& request) {
    const std::string base = captures_ + "/" + std::to_string(++captured_) + "-lifecycle-client";
    return std::make_unique<RunningEnrollment>(administrator_, component("corvane-requester-controller"), request,
                                               base + ".stdout", base + ".stderr");
}

// Standard error goes straight to its file, while standard output comes through a pipe that
// finish() reads.
RunningEnrollment::RunningEnrollment(const std::string& administrator, const std::string& controller,
                                     const Json& request, const std::string& outputFile, const std::string& errorFile)
    : outputFile_(outputFile), errorFile_(errorFile) {
    ProgramPipes pipes;
    if (spawnWithPipes(pid_, administrator, {controller}, pipes, errorFile) != 0) {
        throw std::runtime_error("cannot start the administration program");
    }
    output_ = pipes.output;
    writeFully(pipes.input, request.dump());
    // Closing the pipe is what marks the end of the request: a reader that reads to the end of its
    // input would otherwise wait forever.
    close(pipes.input);
}

// After finish() pid_ is -1, so no signal can reach an unrelated process that was given the same
// id.
RunningEnrollment::~RunningEnrollment() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    finish();
}

// Linux lists the children a thread started in /proc/<pid>/task/<tid>/children, and the main
// thread's id equals the process id. The ids are separated by spaces and stol() stops at the first
// one: "4312 4320 " gives 4312.
pid_t RunningEnrollment::lifecycleClient() const {
    if (pid_ <= 0) return -1;
    const std::string children =
        readTextFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
}

bool RunningEnrollment::ended() const { return pid_ <= 0 || hasEnded(pid_); }

// The output is read to its end before the wait: a child blocked on a full pipe would never exit
// if the wait came first. A second call finds both the pipe and the process id cleared and returns
// the stored result.
ProgramResult RunningEnrollment::finish() {
    if (output_ >= 0) {
        char chunk[4096];
        ssize_t count;
        // A count of 0 is the end of the output, which comes once every holder of the pipe's write
        // end has closed it. An interrupted read is repeated; another error keeps what was read so
        // far.
        while ((count = read(output_, chunk, sizeof chunk)) != 0) {
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) break;
            result_.standardOutput.append(chunk, static_cast<std::size_t>(count));
        }
        close(std::exchange(output_, -1));
    }
    if (pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // A normal exit with 3 gives 3; an end by signal, such as the destructor's SIGKILL, gives
        // -1.
        result_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        writeTextFile(outputFile_, result_.standardOutput);
        result_.standardError = readTextFile(errorFile_);
    }
    return result_;
}

ProgramResult EndToEndMachine::runActuator(const std::vector<std::string>& arguments, const std::string& deviceOwner) {
    std::map<std::string, std::string> environment = actuatorEnvironment_;
    // kept() raises captured_ only after the run, hence the + 1: with captured_ at 4, the journal
    // is 5-actuator.journal beside 5-actuator.stdout. Nothing may take a number in between.
    environment["CORVANE_TEST_LOG_FILE"] = captures_ + "/" + std::to_string(captured_ + 1) + "-actuator.journal";
    if (!deviceOwner.empty()) environment["CORVANE_TEST_DEVICE_OWNER"] = deviceOwner;
    return kept("actuator", runProgram(component("corvane-requester-actuator"), arguments, {}, environment));
}

std::unique_ptr<RunningActuator> EndToEndMachine::startActuator(const std::vector<std::string>& arguments,
                                                                const std::string& deviceOwner) {
    std::map<std::string, std::string> environment = actuatorEnvironment_;
    // Raised at once, unlike in runActuator(), since kept() is not involved.
    const std::string base = captures_ + "/" + std::to_string(++captured_) + "-actuator";
    environment["CORVANE_TEST_LOG_FILE"] = base + ".journal";
    if (!deviceOwner.empty()) environment["CORVANE_TEST_DEVICE_OWNER"] = deviceOwner;
    return std::make_unique<RunningActuator>(component("corvane-requester-actuator"), arguments, environment,
                                             base + ".stdout", base + ".stderr");
}

// Both outputs go directly to files, so there is no pipe to drain and finish() only has to wait.
// The files are opened in the child, and the actions are released before a failed spawn throws.
RunningActuator::RunningActuator(const std::string& actuator, const std::vector<std::string>& arguments,
                                 const std::map<std::string, std::string>& environment, const std::string& outputFile,
                                 const std::string& errorFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = spawnProgram(pid_, actuator, arguments, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start the actuator");
}

RunningActuator::~RunningActuator() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    finish();
}

bool RunningActuator::ended() const { return pid_ <= 0 || hasEnded(pid_); }

// The status is remembered, so later calls return it without waiting again.
int RunningActuator::finish() {
    if (pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
    }
    return exitStatus_;
}

ProgramResult EndToEndMachine::agent(const std::vector<Json>& requests) {
    return kept("agent", runProgram(component("corvane-requester-controller"), {"--requester-controller-stdio"},
                                    lines(requests)));
}

std::unique_ptr<AgentSession> EndToEndMachine::agentSession() {
    const std::string base = captures_ + "/" + std::to_string(++captured_) + "-agent-session";
    return std::make_unique<AgentSession>(component("corvane-requester-controller"), base + ".stdout", base + ".stderr");
}

// Both pipe ends stay open for the life of the session, since closing the input is how finish()
// tells the controller to end.
AgentSession::AgentSession(const std::string& controller, const std::string& outputFile, const std::string& errorFile)
    : outputFile_(outputFile) {
    ProgramPipes pipes;
    if (spawnWithPipes(pid_, controller, {"--requester-controller-stdio"}, pipes, errorFile) != 0) {
        throw std::runtime_error("cannot start the controller");
    }
    input_ = pipes.input;
    output_ = pipes.output;
}

AgentSession::~AgentSession() { finish(); }

// Returns the oldest unread line, so it is the answer to this request only when the replies to
// earlier send() calls have been read.
std::string AgentSession::ask(const Json& request) {
    send(request);
    return nextLine();
}

void AgentSession::send(const Json& request) {
    // A failed write closes the input, and later sends then do nothing. Replies already on their
    // way can still be read.
    if (input_ >= 0 && !writeFully(input_, request.dump() + "\n")) close(std::exchange(input_, -1));
}

// One read may bring part of a line or several lines, so the rest waits in pending_: after
// "a\nb\nc" this returns "a", the next call returns "b" without reading, and the one after reads
// on for the end of "c". At the end of the output an unfinished line is not returned.
std::string AgentSession::nextLine() {
    std::size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
        char chunk[4096];
        const ssize_t count = read(output_, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return "";
        pending_.append(chunk, static_cast<std::size_t>(count));
    }
    std::string reply = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    std::ofstream(outputFile_, std::ios::app) << reply << "\n";
    return reply;
}

// The input is closed before the wait, so that the controller sees its end and can exit. The
// status is not stored: a second call returns -1, as does an end by signal.
int AgentSession::finish() {
    if (input_ >= 0) close(std::exchange(input_, -1));
    int exitStatus = -1;
    if (pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) exitStatus = WEXITSTATUS(status);
        pid_ = -1;
    }
    if (output_ >= 0) close(std::exchange(output_, -1));
    return exitStatus;
}

// Stages nothing itself; the constructor did. The origin is computed from the same path that
// --load-extension names, so the two have to change together.
std::unique_ptr<NativeMessagingHarness> EndToEndMachine::startBrowser() {
    const std::string stagedRoot = requesterStagedChromeExtensionURL();
    const std::string origin = "chrome-extension://" + requesterChromiumExtensionID(stagedRoot) + "/";
    return std::make_unique<NativeMessagingHarness>(
        browser_,
        std::vector<std::string>{"--remote-debugging-pipe", "--load-extension=" + stagedRoot,
                                 "--disable-extensions-except=" + stagedRoot,
                                 "--user-data-dir=" + home_.path() + "/DevTools Chrome Profile"},
        std::map<std::string, std::string>{
            {"CORVANE_TEST_NATIVE_HOST", component("corvane-requester-browser-worker")},
            {"CORVANE_TEST_NATIVE_HOST_ORIGIN", origin},
            {"CORVANE_TEST_LOG_FILE", captures_ + "/" + std::to_string(++captured_) + "-browser-worker.journal"}});
}

// Lists what exists at the time of the call, so call it after the runs of interest have finished.
// The core's journal is added by hand because it is kept in the core's own directory.
std::vector<std::string> EndToEndMachine::capturedFiles() const {
    std::vector<std::string> files = filesIn(captures_);
    files.push_back(core_.stateDirectory() + "/journal.jsonl");
    return files;
}

// Secrets must not be empty, since an empty text matches at every offset. One place can be listed
// twice: a secret that needs no escaping has the same "as is" and "JSON-escaped" form.
std::vector<std::string> secretExposures(const std::vector<std::string>& secrets, const std::vector<std::string>& files) {
    std::vector<std::string> found;
    for (const std::string& path : files) {
        const std::string content = readTextFile(path);
        for (const std::string& secret : secrets) {
            const Bytes bytes = bytesOf(secret);
            // dump() puts quotes around the string; they are cut off so that the secret is also
            // found inside a longer JSON string.
            const std::string escaped = Json(secret).dump();
            const std::vector<std::pair<std::string, std::string>> forms{
                {"as is", secret},
                {"JSON-escaped", escaped.substr(1, escaped.size() - 2)},
                {"base64", standardBase64Encode(bytes)},
                {"base64url", urlsafeBase64Encode(bytes)},
                {"hexadecimal", hexEncode(bytes)},
            };
            for (const auto& [encoding, text] : forms) {
                // Moves on by one character, not by the length of the match, so overlapping
                // occurrences are reported too.
                for (std::size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
                    found.push_back(path + ": " + std::to_string(at) + " (" + encoding + ")");
                }
            }
        }
    }
    return found;
}

}  // namespace corvane::testing
