/*
 * Starts the actuator service as a child process, directly or through a shell, and watches it from
 * outside through /proc. Both constructors report the new pid to one process-wide hook, guarded by
 * a mutex. Waiting for the service ends when its socket listens or its process is gone, and
 * destruction stops whatever was not stopped before. The text helpers split output and drop job
 * placement lines, so that comparisons need not depend on them.
 */
#include "tests/support/actuator_service_program.hpp"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "actuator/foundation/process_constants.hpp"
#include "platform/xpc/socket_path.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

RuntimeBuildOptions installedActuator(const std::string& actuatorPath) {
    RuntimeBuildOptions options;
    options.placement = CarrierPlacement::twoLevelsAbove;
    options.actuatorSource = readTextFile(actuatorPath);
    return options;
}

// A file that cannot be opened gives no lines, just as an empty one does.
std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> withoutJobPlacementLine(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) { return line.find("jobs_run_without_cgroups ") != std::string::npos; });
    return lines;
}

// Each kept line ends in a newline, even a last line that had none: "a" becomes "a\n".
std::string withoutJobPlacementLine(const std::string& text) {
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find("jobs_run_without_cgroups ") == std::string::npos) kept += line + "\n";
    }
    return kept;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

bool listensAt(const std::string& socketPath) {
    for (const std::string& line : fileLines("/proc/net/unix")) {
        std::vector<std::string> fields = words(line);
        // Eight fields mean the socket has a path, the last of them; the flags 00010000 mark one
        // that accepts connections. A path with a space would split further and not match.
        if (fields.size() == 8 && fields[7] == socketPath && fields[3] == "00010000") return true;
    }
    return false;
}

bool hasEnded(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself hold ")" or spaces, so the state is
    // looked for after the last one. An unreadable stat counts as ended, and so does a zombie,
    // which keeps its entry until it is reaped.
    std::size_t end = stat.rfind(')');
    return end == std::string::npos || stat.compare(end + 1, 3, " Z ") == 0;
}

namespace {

std::mutex startHookLock;
std::function<void(pid_t)> startHook;  // startHookLock

// The hook runs with the lock held, so it must not set another hook or start a service itself.
void serviceStarted(pid_t pid) {
    const std::lock_guard<std::mutex> guard(startHookLock);
    if (startHook) startHook(pid);
}

}  // namespace

// Replaces the hook set before; an empty function turns it off.
void onEachServiceStart(std::function<void(pid_t)> started) {
    const std::lock_guard<std::mutex> guard(startHookLock);
    startHook = std::move(started);
}

ActuatorServiceProgram::ActuatorServiceProgram(const std::string& actuator, const std::string& configPath)
    : process_(actuator, {actuator, "--requester-actuator-xpc", configPath}) {
    serviceStarted(process_.pid());
}

// The shell moves itself into the cgroup named, if any, and hands its process to the service, with
// its outputs in the files; a move that fails ends it before the service starts.
ActuatorServiceProgram::ActuatorServiceProgram(const std::string& actuator, const std::string& configPath,
                                               const std::string& outputFile, const std::string& errorFile,
                                               const std::string& cgroup)
    : process_("/bin/sh", {"sh", "-c",
                           "{ [ -z \"$4\" ] || echo 0 >\"$4/cgroup.procs\"; } || exit 97; "
                           "exec \"$0\" --requester-actuator-xpc \"$1\" >\"$2\" 2>\"$3\"",
                           actuator, configPath, outputFile, errorFile, cgroup}) {
    // exec keeps the pid, so this is the service's pid even while the shell is still running.
    serviceStarted(process_.pid());
}

ActuatorServiceProgram::~ActuatorServiceProgram() { stop(); }

bool ActuatorServiceProgram::listening() {
    const std::string socket = xpc::serviceSocketPath(std::string(requesterActuatorMachServiceName));
    // A service that ends early cuts the wait short, so the socket is looked at once more to tell
    // the two outcomes apart.
    return eventually([&] { return listensAt(socket) || hasEnded(process_.pid()); }, kServiceStartLimit) &&
           listensAt(socket);
}

int ActuatorServiceProgram::stop() {
    // A second call sends no signal and returns -1, which lets the destructor follow an explicit
    // stop.
    if (stopped_) return -1;
    stopped_ = true;
    ::kill(process_.pid(), SIGTERM);
    return process_.finish();
}

}  // namespace corvane::testing
