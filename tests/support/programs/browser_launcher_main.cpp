// Stands in for a browser that starts its extension's native-messaging host: tests run copies of it
// under a browser's name and with a browser's command line, so the host's ancestry holds a browser.
// It starts the host CORVANE_TEST_NATIVE_HOST names with the one argument
// CORVANE_TEST_NATIVE_HOST_ORIGIN (the extension's origin, as a browser passes it) on its own
// standard input and output, waits for it and ends with its status (128 + the signal that ended it).
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>

extern char** environ;

int main() {
    const char* host = std::getenv("CORVANE_TEST_NATIVE_HOST");
    const char* origin = std::getenv("CORVANE_TEST_NATIVE_HOST_ORIGIN");
    if (host == nullptr || origin == nullptr) return 125;
    std::string path = host;
    std::string argument = origin;
    char* argv[] = {path.data(), argument.data(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ) != 0) return 126;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
