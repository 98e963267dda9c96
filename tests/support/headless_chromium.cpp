/*
 * Stages an unpacked extension, starts a headless Chromium with it and reads its state through
 * DevTools. The order matters: the extension is staged first, the constructor waits until a new
 * process counts as younger than the staged tree and then spawns the browser, awaitDevTools()
 * learns the port, and only then can target() and extensionState() reach the browser. stop(),
 * which the destructor also runs, ends the child and reaps it once. The browser's output goes to a
 * log file, whose last lines are quoted when the start fails.
 */
#include "tests/support/headless_chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/runtime/browser_worker_admission.hpp"
#include "platform/paths/paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_times.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/spawned_process.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {
namespace {

const std::vector<std::string> kExtensionFileNames{"manifest.json", "service_worker.js"};
// How many of the browser's last lines a failure shows: enough for its own error after the D-Bus
// complaints a machine without a session bus makes it write.
constexpr std::size_t kShownOutputLines = 15;

// Only a zombie is left of a child that ended and has not been reaped yet.
bool zombieOrGone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The program name stands in parentheses and may itself hold spaces or a ")", so the state is
    // looked for after the last one: "812 (chromium) Z 1" gives " Z ". When the process is gone
    // the file cannot be read, the text is empty and no ")" is found.
    std::size_t end = stat.rfind(')');
    return end == std::string::npos || stat.compare(end + 1, 3, " Z ") == 0;
}

// The latest change to the staged extension: its tree and the directories from the
// application-support directory down to it.
std::int64_t latestStagedChange(const std::string& extensionRoot) {
    std::int64_t latest = 0;
    struct stat info {};
    const std::string support = paths::applicationSupportDirectory();
    for (const std::string& directory : {support, support + "/Chrome Extension"}) {
        if (::stat(directory.c_str(), &info) == 0) latest = std::max(latest, lastChangedAt(info));
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(extensionRoot)) {
        // lstat takes a symbolic link's own times, not those of what it points to.
        if (::lstat(entry.path().c_str(), &info) == 0) latest = std::max(latest, lastChangedAt(info));
    }
    // The recursive iterator yields what lies below the root but not the root itself, so it is
    // looked at separately.
    if (::stat(extensionRoot.c_str(), &info) == 0) latest = std::max(latest, lastChangedAt(info));
    return latest;
}

// A browser runs only a tree staged before it started, and process start times tick at the
// kernel's clock-tick resolution: waits until a process started now reads as started after `time`.
void awaitProcessStartsAfter(std::int64_t time) {
    // Each try starts a fresh probe, since a process keeps the start time it was given. The
    // comparison is strict, so a start in the same tick as the change is tried again, and an
    // unreadable start time counts as 0, too early.
    eventually([&] {
        SpawnedProcess probe(CORVANE_TEST_IDLE_PATH, {CORVANE_TEST_IDLE_PATH});
        return processStartEpochNanoseconds(probe.pid()).value_or(0) > time;
    });
}

}  // namespace

std::vector<ExtensionFile> chromiumTestExtensionFiles() {
    std::vector<ExtensionFile> files;
    for (const std::string& name : kExtensionFileNames) {
        files.push_back({name, readTextFile(std::string(CORVANE_CHROMIUM_FIXTURE_DIR) + "/extension/" + name)});
    }
    return files;
}

std::string chromiumTestLoginPage() { return readTextFile(std::string(CORVANE_CHROMIUM_FIXTURE_DIR) + "/login.html"); }

std::string stageBuildExtension(const std::string& buildDirectory, const std::vector<ExtensionFile>& files) {
    const std::string root = requesterStagedChromeExtensionURL();
    // The directories from the application-support directory down are owner-only, as the
    // owned-chain checks want them.
    const std::string support = paths::applicationSupportDirectory();
    std::filesystem::create_directories(support + "/Chrome Extension");
    // The mode is set after creation because create_directories leaves it to the umask. A chmod
    // also moves a directory's change time, which latestStagedChange() reads, so staging has to be
    // finished before a browser is constructed.
    for (const std::string& directory : {support, support + "/Chrome Extension"}) ::chmod(directory.c_str(), 0700);
    writeExtensionTree(root, files);
    stageExtensionManifest(root, readFileBytes(buildDirectory + "/chrome-mv3/" +
                                               std::string(requesterChromeExtensionManifest)));
    return root;
}

std::string installNativeMessagingHost(const std::string& script, const std::string& worker,
                                       const std::string& extensionRoot, const std::string& userDataDirectory) {
    const ProgramResult written = runProgram(script, {worker, extensionRoot, userDataDirectory + "/NativeMessagingHosts"});
    return written.exitStatus == 0 ? "" : "the host manifest was not written: " + written.standardError;
}

HeadlessChromium::HeadlessChromium(const std::string& userDataDirectory, const std::string& extensionRoot,
                                   const std::string& url, const std::string& log,
                                   const std::map<std::string, std::string>& environment)
    : userDataDirectory_(userDataDirectory), log_(log) {
    const std::vector<std::string> arguments{
        "--headless=new",
        "--user-data-dir=" + userDataDirectory,
        "--remote-debugging-port=0",
        "--load-extension=" + extensionRoot,
        "--disable-extensions-except=" + extensionRoot,
        "--no-first-run",
        "--no-default-browser-check",
        url,
    };
    // This has to come before the spawn: the browser's start time is fixed from then on.
    awaitProcessStartsAfter(latestStagedChange(extensionRoot));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order added, so standard error joins the log that standard output was
    // just opened on.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::map<std::string, std::string> chromiumEnvironment = environment;
    // Set after the copy, so it wins over a TMPDIR the caller passed.
    chromiumEnvironment["TMPDIR"] = temporary_.path();
    const int started = spawnProgram(pid_, kChromiumExecutable, arguments, chromiumEnvironment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // A constructor that throws never has its destructor run, so stop() is not reached with pid_
    // still -1, which kill() would take as every process it may signal.
    if (started != 0) throw std::runtime_error(std::string("chromium could not be started: ") + kChromiumExecutable);
}

HeadlessChromium::~HeadlessChromium() { stop(); }

void HeadlessChromium::stop() {
    // Once reaped, the process id may belong to another process, so a second call must not signal
    // it.
    if (reaped_) return;
    ::kill(pid_, SIGTERM);
    // The check does not reap, so the id stays the child's own until waitpid() below and the
    // SIGKILL cannot hit a stranger.
    if (!eventually([&] { return zombieOrGone(pid_); }, kChromiumExitLimit)) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
}

bool HeadlessChromium::ended() const { return reaped_ || zombieOrGone(pid_); }

std::string HeadlessChromium::awaitDevTools() {
    // A browser that dies early ends the wait at once instead of using up the whole limit.
    eventually([&] { return devToolsActivePort(userDataDirectory_).has_value() || ended(); }, kChromiumStartLimit);
    // Asked before the port, since a browser may write its port file and then die.
    if (ended()) return "chromium ended at its start:\n" + lastOutput();
    std::optional<int> port = devToolsActivePort(userDataDirectory_);
    if (!port) return "chromium wrote no DevToolsActivePort:\n" + lastOutput();
    // Until this is set the port is 0, so target() and extensionState() need a successful
    // awaitDevTools() first.
    devToolsPort_ = *port;
    return "";
}

std::optional<DevToolsTarget> HeadlessChromium::target(const std::string& type, const std::string& prefix) const {
    std::optional<std::vector<DevToolsTarget>> targets = devToolsTargets(devToolsPort_);
    if (!targets) return std::nullopt;
    for (const DevToolsTarget& found : *targets) {
        // The first match wins. A target without a debugger address is passed over, because
        // extensionState() has to connect to that address.
        if (found.type == type && found.url.starts_with(prefix) && !found.webSocketDebuggerUrl.empty()) return found;
    }
    return std::nullopt;
}

std::optional<Json> HeadlessChromium::extensionState(const std::string& extensionOrigin, std::string* failure) const {
    std::optional<DevToolsTarget> worker = target("service_worker", extensionOrigin);
    if (!worker) {
        if (failure) *failure = "no service worker target of " + extensionOrigin;
        return std::nullopt;
    }
    return devToolsEvaluate(worker->webSocketDebuggerUrl, "globalThis.corvaneTestState", failure);
}

std::string HeadlessChromium::lastOutput() const { return lastLines(readTextFile(log_), kShownOutputLines); }

std::string lastLines(const std::string& text, std::size_t count) {
    std::size_t start = text.size();
    // Walks back from the end until count + 1 newlines were seen, as the one closing the last line
    // is the first of them: "a\nb\nc\n" with count 2 stops at the newline after "a". A text with
    // fewer newlines comes back whole.
    for (std::size_t seen = 0; start > 0 && seen <= count;) {
        if (text[--start] == '\n') ++seen;
    }
    return text.substr(start);
}

}  // namespace corvane::testing
