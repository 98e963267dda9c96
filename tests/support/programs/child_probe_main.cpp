// A child for the tests of the child runner and of the executions built on it. The first argument
// names what it does; when it is a path (a script handed over as /proc/self/fd/N, as the Node
// runtime gets its executor), the first line of that file after "// " names it instead, so a copy
// of this program stands in for the Node runtime and the script for the executor.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string readAll(std::istream& in) {
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) std::exit(9);
        done += static_cast<std::size_t>(count);
    }
}

int environmentCount() {
    int count = 0;
    for (char** entry = environ; *entry != nullptr; ++entry) ++count;
    return count;
}

// The open descriptors other than the one listing them.
std::string openDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return "unreadable";
    std::vector<int> fds;
    while (dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(directory)) fds.push_back(fd);
    }
    ::closedir(directory);
    std::string listed;
    for (int fd : fds) listed += (listed.empty() ? "" : " ") + std::to_string(fd);
    return listed;
}

int run(const std::string& mode, const std::string& rest) {
    if (mode == "print") {
        writeAll(1, rest);
        return 0;
    }
    if (mode == "exit") return std::atoi(rest.c_str());
    if (mode == "fds") {
        writeAll(1, openDescriptors());
        return 0;
    }
    if (mode == "env") {
        const char* value = std::getenv(rest.c_str());
        writeAll(1, value == nullptr ? "<unset>" : value);
        return 0;
    }
    if (mode == "bytes" || mode == "error-bytes") {
        writeAll(mode == "bytes" ? 1 : 2, std::string(std::strtoull(rest.c_str(), nullptr, 10), 'x'));
        return 0;
    }
    if (mode == "padded-result") {
        // {"runner_result":{"pad":"xx…"}} of exactly the size given.
        const std::string head = "{\"runner_result\":{\"pad\":\"";
        const std::string tail = "\"}}";
        std::size_t size = std::strtoull(rest.c_str(), nullptr, 10);
        writeAll(1, head + std::string(size - head.size() - tail.size(), 'x') + tail);
        return 0;
    }
    if (mode == "echo-result") {
        const std::string input = readAll(std::cin);
        writeAll(1, "{\"runner_result\":{\"received\":" + input + ",\"environment_count\":" +
                        std::to_string(environmentCount()) + ",\"descriptors\":\"" + openDescriptors() + "\"}}");
        return 0;
    }
    if (mode == "sigpipe") {
        struct sigaction current {};
        ::sigaction(SIGPIPE, nullptr, &current);
        writeAll(1, current.sa_handler == SIG_IGN ? "ignored" : "default");
        return 0;
    }
    if (mode == "hang") {
        for (;;) ::pause();
    }
    if (mode == "hang-ignoring-term") {
        ::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
    }
    if (mode == "signal") {
        // The default action, whatever a sanitizer's runtime installed for it.
        const int signal = std::atoi(rest.c_str());
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return 0;
    }
    if (mode == "lingering-grandchild") {
        // The grandchild keeps standard output open and never ends; the child exits at once.
        if (::fork() == 0) {
            for (;;) ::pause();
        }
        writeAll(1, "child done");
        return 0;
    }
    if (mode == "daemon") {
        // Leaves a daemon the classic way: a fork that starts its own session, forks again and lets
        // its parent go, so the daemon is in no group of the job and has no parent of it. The
        // daemon writes its pid to the file named, lets go of the streams and waits for ever; the
        // child exits once the pid is written.
        int ready[2];
        if (::pipe(ready) != 0) return 9;
        if (::fork() == 0) {
            ::setsid();
            if (::fork() != 0) ::_exit(0);
            std::ofstream(rest) << ::getpid();
            int nothing = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) ::dup2(nothing, fd);
            ::close(ready[0]);
            ::close(ready[1]);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char none = 0;
        while (::read(ready[0], &none, 1) < 0 && errno == EINTR) {
        }
        writeAll(1, "daemon started");
        return 0;
    }
    if (mode == "pid-then-hang") {
        // Its pid and its parent's on descriptor 3 (passed to it), then nothing more.
        writeAll(3, std::to_string(::getpid()) + " " + std::to_string(::getppid()));
        for (;;) ::pause();
    }
    std::cerr << "child probe: unknown mode " << mode << "\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    std::string mode = argv[1];
    std::string rest = argc > 2 ? argv[2] : "";
    // Started as the Node runtime is, to load the executor module at descriptor 3.
    if (mode == "--import") mode = "/proc/self/fd/3";
    if (!mode.empty() && mode[0] == '/') {
        std::ifstream script(mode, std::ios::binary);
        std::string line;
        std::getline(script, line);
        if (line.rfind("// ", 0) != 0) return 65;
        line = line.substr(3);
        std::size_t blank = line.find(' ');
        mode = line.substr(0, blank);
        rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        // As an executor: the input is read first, unless the mode is not to read it.
        if (mode == "ignore-input") return 0;
        if (mode != "echo-result") readAll(std::cin);
    }
    return run(mode, rest);
}
