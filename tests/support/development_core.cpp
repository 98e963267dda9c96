/*
 * Runs the development core as a child process and talks to its control routes over HTTP or HTTPS.
 * Both constructors go through start, which spawns the program, reads two lines from its output
 * and then the control token from the state directory. The URL and token gathered there serve
 * control, which the small route methods wrap with their JSON bodies. stop ends the child, both
 * from the destructor and when starting fails halfway.
 */
#include "tests/support/development_core.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/run_program.hpp"

namespace corvane::testing {

namespace {

// How long the core may take to start (the HTTPS mode makes its keys and certificates first).
constexpr int kStartLimitMillis = 30000;

// Returns the next line without its newline. One read may bring several lines, so whatever follows
// the first newline stays in `pending` for the next call: after "a\nb\n" the first call returns
// "a" and the second returns "b" without reading. Pass the same `pending` for the same descriptor.
// The time limit is counted anew for each call.
std::string readLine(int fd, std::string& pending) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMillis);
    while (true) {
        const std::size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("the development core did not start in time");
        pollfd entry{fd, POLLIN, 0};
        // A timeout and an interrupted poll both go round again, where the deadline is checked
        // afresh with the time that is left.
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero is the end of the stream: no process holds the writing end any more, so no further
        // line can come.
        if (got <= 0) throw std::runtime_error("the development core ended while starting");
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

// The write callback for libcurl, which may call it several times for one reply. Returning any
// other count than it was given would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

DevelopmentCore::DevelopmentCore(bool https) {
    std::vector<std::string> arguments{std::string(CORVANE_DEVELOPMENT_CORE_DIR) + "/core.mjs", "--state-dir",
                                       stateDirectory(), "--for-tests"};
    if (https) arguments.emplace_back("--https");
    start(CORVANE_NODE_PATH, arguments);
}

DevelopmentCore::DevelopmentCore(AsTheRunCommandStartsIt) {
    const char* path = std::getenv("PATH");
    // Root starts the launcher and the core is its user's to signal only after the drop to that
    // user, with SIGUSR1 ignored by then; the test is that user from the start, so the launcher
    // starts with it blocked until it ignores it (posix_spawn hands on the calling thread's mask;
    // ignoring a signal drops it when pending).
    sigset_t debuggerSignal;
    sigemptyset(&debuggerSignal);
    sigaddset(&debuggerSignal, SIGUSR1);
    sigset_t before;
    // SIGUSR1 is added to whatever the thread already blocks, and `before` keeps the earlier mask
    // so that exactly that one can be put back.
    pthread_sigmask(SIG_BLOCK, &debuggerSignal, &before);
    // start can throw, and the test's thread must not be left with SIGUSR1 blocked, so the mask is
    // restored on both ways out.
    try {
        start(CORVANE_DEVELOPMENT_CONFINED_NODE_PATH,
              {"127.0.0.1", "0", "--", CORVANE_DEVELOPMENT_USER_LAUNCHER_PATH, "--keep-descriptor", "3",
               "HOME=" + state_.path(), "LANG=C.UTF-8",
               std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"), "--", CORVANE_NODE_PATH,
               std::string(CORVANE_DEVELOPMENT_CORE_DIR) + "/core.mjs", "--state-dir", stateDirectory(),
               "--listening-descriptor", "3"});
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Returns only once the core has announced its address and its token has been read, so a
// constructed object is ready for requests. The order of the two lines matters: the banner comes
// first, then the address.
void DevelopmentCore::start(const std::string& program, const std::vector<std::string>& arguments) {
    ProgramPipes pipes;
    const int result = spawnWithPipes(pid_, program, arguments, pipes);
    if (result != 0) {
        throw std::runtime_error(std::string("cannot start the development core: ") + std::strerror(result));
    }
    // Stored before anything below can throw, so that stop can close it.
    stdinWrite_ = pipes.input;
    std::string pending;
    try {
        banner_ = readLine(pipes.output, pending);
        const std::string listening = readLine(pipes.output, pending);
        const std::string prefix = "listening on ";
        if (!listening.starts_with(prefix)) throw std::runtime_error("unexpected core output: " + listening);
        url_ = listening.substr(prefix.size());
        // The core wrote its control token before it listened.
        controlToken_ = readTextFile(stateDirectory() + "/control-token");
        while (!controlToken_.empty() && controlToken_.back() == '\n') controlToken_.pop_back();
    } catch (...) {
        close(pipes.output);
        // The destructor does not run for an object whose constructor throws, so the child has to
        // be ended and reaped here.
        stop();
        throw;
    }
    close(pipes.output);
}

DevelopmentCore::~DevelopmentCore() { stop(); }

// Can be called repeatedly: both members go back to -1 once dealt with, and a second call finds
// nothing to do. The wait is repeated when a signal interrupts it, and it blocks until the child
// has ended, so no zombie is left and the state directory is removed only afterwards.
void DevelopmentCore::stop() {
    if (stdinWrite_ >= 0) {
        close(stdinWrite_);
        stdinWrite_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

// Sends one request and waits for the whole reply. `path` is appended to the URL as it stands, so
// it begins with a slash. A null `body` sends none. Any status other than 200 throws, as a failed
// transfer does, with the reply's text in the message.
Json DevelopmentCore::control(const std::string& method, const std::string& path, const Json& body) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    const std::string target = url_ + path;
    std::string reply;
    const std::string text = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string authorization = "Authorization: Bearer " + controlToken_;
    headers = curl_slist_append(headers, authorization.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps proxy settings in the test's environment from diverting the request.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    // The certificate comes from the core's own throw-away CA, which the system's store does not
    // hold.
    if (url_.starts_with("https:")) curl_easy_setopt(easy.get(), CURLOPT_CAINFO, caPath().c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer to the body, so `text` must live until the transfer is done.
    if (!body.is_null()) curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reply);
    const CURLcode result = curl_easy_perform(easy.get());
    // The handle refers to this list during the transfer, so it is freed only after it.
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK || status != 200) {
        throw std::runtime_error("development core control " + path + " failed: " + reply);
    }
    return Json::parse(reply);
}

void DevelopmentCore::registerMachine(const std::string& seededMachineId, const std::string& machinePublicKey,
                                      const std::string& audience, const std::string& tenantId,
                                      std::int64_t sessionLifetimeMillis, const Json& exactUseKey) {
    Json machine{{"seeded_machine_id", seededMachineId},
                 {"machine_identity_public_key", machinePublicKey},
                 {"audience", audience},
                 {"tenant_id", tenantId},
                 {"session_lifetime_ms", sessionLifetimeMillis}};
    // Without an exact-use key the member is left out altogether, not sent as null.
    if (!exactUseKey.is_null()) machine["exact_use_key"] = exactUseKey;
    control("POST", "/_dev/machine", machine);
}

// The tenant and the machine id come from the caller, the other three bindings from `record`.
void DevelopmentCore::bindBrowserAuthorizer(const Json& record, const std::string& seededMachineId,
                                            const std::string& tenantId) {
    control("POST", "/_dev/browser/authorizer",
            Json{{"bindings", Json{{"tenant_id", tenantId},
                                   {"vault_id", memberOrNull(record, "vault_id")},
                                   {"core_base_url", memberOrNull(record, "core_base_url")},
                                   {"seeded_machine_id", seededMachineId},
                                   {"signer_device_id", memberOrNull(record, "signer_device_id")}}}});
}

void DevelopmentCore::approveProfile(const std::string& profileId, const std::string& actorId) {
    control("POST", "/_dev/approved-profiles",
            Json{{"client_profile_id", profileId}, {"local_channel_actor_id", actorId}});
}

void DevelopmentCore::script(const Json& answer) { control("POST", "/_dev/script", answer); }

void DevelopmentCore::setClock(std::int64_t nowMillis) { control("POST", "/_dev/clock", Json{{"now_ms", nowMillis}}); }

Json DevelopmentCore::journal() { return control("GET", "/_dev/journal")["entries"]; }

Json DevelopmentCore::secretActions() { return control("GET", "/_dev/secret-actions")["requests"]; }

}  // namespace corvane::testing
