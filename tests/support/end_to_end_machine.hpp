#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/native_messaging_harness.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/actuator_service_program.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

// The built programs an end-to-end machine runs besides the controller the test build pins: the
// actuator, the browser worker, and the development administration program the run command starts
// the lifecycle client under.
struct EndToEndPrograms {
    std::string actuator;
    std::string browserWorker;
    std::string administrator;
    // The extension tree the distribution ships (default: the sample extension of the test kit).
    std::vector<ExtensionFile> extension = {};
};

// A live agent session: the controller as an agent host starts it, one request line at a time,
// so that what the session's connection starts (the delivery-job pollers) lives until it ends. Its
// standard output and error are kept in files. Not thread-safe.
class AgentSession {
public:
    AgentSession(const std::string& controller, const std::string& outputFile, const std::string& errorFile);
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // Writes the request as one line and reads the controller's one reply line ("" when it ended).
    std::string ask(const Json& request);
    // Writes the request as one line, leaving its reply to nextLine().
    void send(const Json& request);
    // The controller's next reply line ("" when it ended).
    std::string nextLine();
    // Closes the controller's input and waits for it; its exit status.
    int finish();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    std::string outputFile_;
};

// A lifecycle client's run under the administration program, left going: its request written, its
// outputs kept. Not thread-safe.
class RunningEnrollment {
public:
    RunningEnrollment(const std::string& administrator, const std::string& controller, const Json& request,
                      const std::string& outputFile, const std::string& errorFile);
    ~RunningEnrollment();
    RunningEnrollment(const RunningEnrollment&) = delete;
    RunningEnrollment& operator=(const RunningEnrollment&) = delete;

    // The lifecycle client: the administration program's child (-1 before it started or after it
    // ended).
    pid_t lifecycleClient() const;
    // Whether the run (the administration program) has ended.
    bool ended() const;
    // Waits for the run to end; its exit status and outputs.
    ProgramResult finish();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string outputFile_;
    std::string errorFile_;
    ProgramResult result_;
};

// An actuator maintenance command left going, its outputs kept in files. Not thread-safe.
class RunningActuator {
public:
    RunningActuator(const std::string& actuator, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment, const std::string& outputFile,
                    const std::string& errorFile);
    ~RunningActuator();
    RunningActuator(const RunningActuator&) = delete;
    RunningActuator& operator=(const RunningActuator&) = delete;

    pid_t pid() const { return pid_; }
    bool ended() const;
    // Waits for it to end; its exit status (-1 when a signal ended it).
    int finish();

private:
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

// One machine as the README's run command makes it, for tests of the system's main job: a private
// home, the development core on loopback, the three programs laid out as a development
// distribution (the actuator installed so that it measures itself), the actuator service started
// from it, and enrollment through the lifecycle client with the core playing the administrator and
// the signer device. Every program's standard output and error, the actuator's journal and the
// core's journal of received requests are kept in files, so a test can search every captured
// byte afterwards (capturedFiles()).
//
// Not thread-safe: one test thread drives it.
class EndToEndMachine {
public:
    explicit EndToEndMachine(const EndToEndPrograms& programs);
    ~EndToEndMachine();
    EndToEndMachine(const EndToEndMachine&) = delete;
    EndToEndMachine& operator=(const EndToEndMachine&) = delete;

    DevelopmentCore& core() { return core_; }
    const TemporaryHome& home() const { return home_; }
    std::string component(const std::string& name) const { return build_->componentPath(name); }
    const std::string& configurationPath() const { return configurationPath_; }

    // Starts the actuator service from the distribution and waits until it listens; false when it
    // ended first (its outputs are captured either way). `environment` is added to its own.
    bool startService(const std::map<std::string, std::string>& environment = {});
    // Starts every service from now on in this cgroup v2 directory (one the test's user may move
    // processes into), as a run command that delegates one does; empty: the test's own.
    void setServiceCgroup(const std::string& cgroup) { serviceCgroup_ = cgroup; }
    // Whether the service started last has ended (by itself, or killed).
    bool serviceEnded() const;
    // Ends the service with SIGTERM; its exit status.
    int stopService();
    bool serviceRuns() const { return service_ != nullptr; }
    // The running service's process id (-1 when none runs).
    pid_t servicePID() const { return service_ ? service_->pid() : -1; }
    // What the last service started wrote on its standard error.
    std::string serviceErrors() const;
    // The diagnostic lines the last service started wrote.
    std::string serviceJournal() const;

    // The lifecycle client's run with the request the core's administrator issues for a setup of
    // this machine, under the administration program signed by the maker, as the run command
    // enrolls. On success the actuator's configuration names the core and the enrolled machine.
    ProgramResult enroll();
    // The request the core's administrator issues for a setup of this machine; `options` as the
    // development core's administrator setup takes them (a held ceremony, say).
    Json issueSetup(const Json& options = Json::object());
    // The lifecycle client's run with `request`, as enroll() runs it.
    ProgramResult enrollWith(const Json& request);
    // The same run left going, its outputs among the captured files.
    std::unique_ptr<RunningEnrollment> startEnrollment(const Json& request);
    // Writes the actuator's configuration as a successful run with `request` does, for the machine
    // the core seeded (an enrollment whose lifecycle client never saw its end, say).
    void configureEnrolled(const Json& request, const std::string& seededMachineID);
    // Adds to the environment of every actuator started from now on: the service and the
    // maintenance commands (a test build's clock offset, say).
    void setActuatorEnvironment(const std::string& name, const std::string& value) {
        actuatorEnvironment_[name] = value;
    }
    // The distribution's actuator with `arguments` (a maintenance command), the device owner
    // answering `deviceOwner` when given.
    ProgramResult runActuator(const std::vector<std::string>& arguments, const std::string& deviceOwner = "");
    // The same command left going (to be killed, say).
    std::unique_ptr<RunningActuator> startActuator(const std::vector<std::string>& arguments,
                                                   const std::string& deviceOwner = "");
    // One agent session: the controller as an agent host starts it, given these lines on stdin.
    ProgramResult agent(const std::vector<Json>& requests);
    // A live agent session, its outputs among the captured files.
    std::unique_ptr<AgentSession> agentSession();
    // A browser running the staged extension with the controller's evidence (a stand-in named
    // "chromium"), which starts the distribution's browser worker for the extension's origin; the
    // harness speaks for the extension. The extension is staged on the first call.
    std::unique_ptr<NativeMessagingHarness> startBrowser();

    // Files holding every byte the programs and the core wrote or received so far.
    std::vector<std::string> capturedFiles() const;

private:
    ProgramResult kept(const std::string& name, ProgramResult result);

    TemporaryHome home_;
    DevelopmentCore core_;
    std::unique_ptr<RuntimeBuild> build_;
    std::string configurationPath_;
    std::string administrator_;
    std::string captures_;
    std::unique_ptr<ActuatorServiceProgram> service_;
    std::map<std::string, std::string> actuatorEnvironment_;
    int serviceStarts_ = 0;
    std::string serviceCgroup_;
    std::string browser_;
    int captured_ = 0;
};

// Every place where one of `secrets` appears in the files, as it is or in the encodings a log or
// a request could carry it in (JSON-escaped, standard and URL-safe base64, hexadecimal): "<file>:
// <offset> (<encoding>)". A sealed format carries none of these, so the list must stay empty.
std::vector<std::string> secretExposures(const std::vector<std::string>& secrets, const std::vector<std::string>& files);

}  // namespace corvane::testing
