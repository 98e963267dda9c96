// A browser for the end-to-end tests: copied under a browser's name and started with a browser's
// arguments, it starts the native-messaging host that CORVANE_TEST_BROWSER_HOST names with the
// origin CORVANE_TEST_BROWSER_ORIGIN, as a browser starts it for its extension, hands it its own
// standard input and output (the test's native-messaging harness stands in for the extension),
// and ends with the host's exit status once the host ends.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main() {
    const char* host = std::getenv("CORVANE_TEST_BROWSER_HOST");
    const char* origin = std::getenv("CORVANE_TEST_BROWSER_ORIGIN");
    if (host == nullptr || origin == nullptr) {
        std::fputs("CORVANE_TEST_BROWSER_HOST and CORVANE_TEST_BROWSER_ORIGIN name the host\n", stderr);
        return 2;
    }
    std::string program = host;
    std::string argument = origin;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, host, nullptr, nullptr, argv, environ) != 0) return 2;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
