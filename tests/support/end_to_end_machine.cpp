#include "tests/support/end_to_end_machine.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/text/base64.hpp"
#include "platform/xpc/socket_path.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/listening_socket.hpp"
#include "tests/support/test_pki.hpp"

namespace corvane::testing {
namespace {

// The service hashes its whole distribution, its own tens of megabytes included, before it
// listens; under the sanitizers that takes seconds.
constexpr std::chrono::milliseconds kServiceStartLimit{120'000};

// The device owner's answers the service is given: one per prompt of a setup, with room to spare.
constexpr const char* kDeviceOwnerApproves = "approve,approve,approve,approve,approve,approve,approve,approve";

std::string lines(const std::vector<Json>& requests) {
    std::string text;
    for (const Json& request : requests) text += request.dump() + "\n";
    return text;
}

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

EndToEndMachine::EndToEndMachine(const EndToEndPrograms& programs) {
    RuntimeBuildOptions options;
    options.placement = CarrierPlacement::twoLevelsAbove;
    options.actuatorSource = readTextFile(programs.actuator);
    options.controllerPath = programs.controller;
    options.browserWorkerPath = programs.browserWorker;
    options.extensionFiles = programs.extension;
    build_ = std::make_unique<RuntimeBuild>(options);
    configurationPath_ = home_.path() + "/requester-actuator.json";
    // The administration app of a development machine, as the run command signs it.
    administrator_ = home_.path() + "/corvane-development-administrator";
    copyFile(programs.administrator, administrator_);
    signForTest(administrator_, "app.corvane.macadmin.local", &TestPki::shared().appleDevelopment());
    captures_ = home_.path() + "/captured";
    ::mkdir(captures_.c_str(), 0700);
}

EndToEndMachine::~EndToEndMachine() {
    if (service_) stopService();
}

bool EndToEndMachine::startService() {
    const std::string name = captures_ + "/service-" + std::to_string(++serviceStarts_);
    ScopedEnvironment log("CORVANE_TEST_LOG_FILE", name + ".journal");
    ScopedEnvironment owner("CORVANE_TEST_DEVICE_OWNER", std::string(kDeviceOwnerApproves));
    // The shell hands its process to the service, with its outputs in files.
    service_ = std::make_unique<SpawnedProcess>(
        "/bin/sh", std::vector<std::string>{"sh", "-c", "exec \"$0\" --requester-actuator-xpc \"$1\" >\"$2\" 2>\"$3\"",
                                            component("corvane-requester-actuator"), configurationPath_,
                                            name + ".stdout", name + ".stderr"});
    const std::string socket = xpc::serviceSocketPath(std::string(requesterActuatorMachServiceName));
    eventually([&] { return unixSocketListens(socket) || service_->hasEnded(); }, kServiceStartLimit);
    return unixSocketListens(socket);
}

int EndToEndMachine::stopService() {
    ::kill(service_->pid(), SIGTERM);
    const int status = service_->finish();
    service_.reset();
    return status;
}

ProgramResult EndToEndMachine::kept(const std::string& name, ProgramResult result) {
    const std::string base = captures_ + "/" + std::to_string(++captured_) + "-" + name;
    writeTextFile(base + ".stdout", result.standardOutput);
    writeTextFile(base + ".stderr", result.standardError);
    return result;
}

ProgramResult EndToEndMachine::enroll() {
    const Json issued = core_.control("POST", "/_dev/administrator/setup", Json::object());
    ProgramResult result = kept("lifecycle-client", runProgram(administrator_, {component("corvane-requester-controller")},
                                                               issued["request"].dump()));
    if (result.exitStatus == 0) {
        const std::optional<Json> line = readJSON(result.standardOutput);
        const std::string machine = line ? textField(memberOrNull(*line, "machine_seed"), "machine_seed_id") : "";
        writeTextFile(configurationPath_,
                      Json{{"base_url", core_.url()},
                           {"seeded_machine_id", machine},
                           {"hosted_tenant_id", issued["request"]["hosted_tenant_id"]}}
                          .dump());
    }
    return result;
}

ProgramResult EndToEndMachine::runActuator(const std::vector<std::string>& arguments, const std::string& deviceOwner) {
    std::map<std::string, std::string> environment{
        {"CORVANE_TEST_LOG_FILE", captures_ + "/" + std::to_string(captured_ + 1) + "-actuator.journal"}};
    if (!deviceOwner.empty()) environment["CORVANE_TEST_DEVICE_OWNER"] = deviceOwner;
    return kept("actuator", runProgram(component("corvane-requester-actuator"), arguments, {}, environment));
}

ProgramResult EndToEndMachine::agent(const std::vector<Json>& requests) {
    return kept("agent", runProgram(component("corvane-requester-controller"), {"--requester-controller-stdio"},
                                    lines(requests)));
}

std::vector<std::string> EndToEndMachine::capturedFiles() const {
    std::vector<std::string> files = filesIn(captures_);
    files.push_back(core_.stateDirectory() + "/journal.jsonl");
    return files;
}

std::vector<std::string> secretExposures(const std::vector<std::string>& secrets, const std::vector<std::string>& files) {
    std::vector<std::string> found;
    for (const std::string& path : files) {
        const std::string content = readTextFile(path);
        for (const std::string& secret : secrets) {
            const Bytes bytes = bytesOf(secret);
            const std::string escaped = Json(secret).dump();
            const std::vector<std::pair<std::string, std::string>> forms{
                {"as is", secret},
                {"JSON-escaped", escaped.substr(1, escaped.size() - 2)},
                {"base64", standardBase64Encode(bytes)},
                {"base64url", urlsafeBase64Encode(bytes)},
                {"hexadecimal", hexEncode(bytes)},
            };
            for (const auto& [encoding, text] : forms) {
                for (std::size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
                    found.push_back(path + ": " + std::to_string(at) + " (" + encoding + ")");
                }
            }
        }
    }
    return found;
}

}  // namespace corvane::testing
