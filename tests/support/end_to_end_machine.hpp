#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/spawned_process.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

// The built programs an end-to-end machine runs: an actuator whose pinned controller is
// `controller` (already signed for the development channel), the browser worker, and the
// development administration program the run command starts the lifecycle client under.
struct EndToEndPrograms {
    std::string actuator;
    std::string controller;
    std::string browserWorker;
    std::string administrator;
    // The extension tree the distribution ships (default: the sample extension of the test kit).
    std::vector<ExtensionFile> extension = {};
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
    // ended first (its outputs are captured either way).
    bool startService();
    // Ends the service with SIGTERM; its exit status.
    int stopService();
    bool serviceRuns() const { return service_ != nullptr; }

    // The lifecycle client's run with the request the core's administrator issues for a setup of
    // this machine, under the administration program signed by the maker, as the run command
    // enrolls. On success the actuator's configuration names the core and the enrolled machine.
    ProgramResult enroll();
    // The distribution's actuator with `arguments` (a maintenance command), the device owner
    // answering `deviceOwner` when given.
    ProgramResult runActuator(const std::vector<std::string>& arguments, const std::string& deviceOwner = "");
    // One agent session: the controller as an agent host starts it, given these lines on stdin.
    ProgramResult agent(const std::vector<Json>& requests);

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
    std::unique_ptr<SpawnedProcess> service_;
    int serviceStarts_ = 0;
    int captured_ = 0;
};

// Every place where one of `secrets` appears in the files, as it is or in the encodings a log or
// a request could carry it in (JSON-escaped, standard and URL-safe base64, hexadecimal): "<file>:
// <offset> (<encoding>)". A sealed format carries none of these, so the list must stay empty.
std::vector<std::string> secretExposures(const std::vector<std::string>& secrets, const std::vector<std::string>& files);

}  // namespace corvane::testing
