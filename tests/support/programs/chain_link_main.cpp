// One process of a spawned chain (tests/support/process_chain.hpp). Its standard input brings one
// line: its own flags, then the links below it, records separated by RS (0x1e); a link is its
// flags, executable and argument vector separated by US (0x1f). It writes its pid as a line to
// standard output (which the whole chain shares), starts the next link with the rest of the line,
// and lives until its own standard input closes; then it closes the next link's and reaps it.
//
// Flags: "h" makes the process non-dumpable, so other processes of its user cannot read its /proc
// entry; "x" ends the process right after it wrote its pid, leaving it a zombie until its parent
// reaps it.
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main() {
    std::string line;
    char c = 0;
    while (true) {
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    std::vector<std::string> records = split(line, '\x1e');
    const std::string flags = records.front();
    if (flags.find('h') != std::string::npos) prctl(PR_SET_DUMPABLE, 0);
    if (!writeAll(1, std::to_string(getpid()) + "\n")) return 1;
    if (flags.find('x') != std::string::npos) return 0;

    pid_t child = -1;
    int childInput = -1;
    if (records.size() > 1) {
        std::vector<std::string> link = split(records[1], '\x1f');
        if (link.size() < 3) return 1;
        int fds[2];
        if (pipe(fds) != 0) return 1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> argv;
        for (std::size_t i = 2; i < link.size(); ++i) argv.push_back(link[i].data());
        argv.push_back(nullptr);
        int spawned = posix_spawn(&child, link[1].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        if (spawned != 0) return 1;
        childInput = fds[1];
        std::string rest = link[0];
        for (std::size_t i = 2; i < records.size(); ++i) rest += "\x1e" + records[i];
        if (!writeAll(childInput, rest + "\n")) return 1;
    }
    char buffer[256];
    while (true) {
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    if (childInput >= 0) close(childInput);
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return 0;
}
