/*
 * Starts child programs through posix_spawn and, for complete runs, carries their input and output
 * until both outputs end. spawnWithPipes and runProgram each prepare pipes and file actions, then
 * go through spawnProgram, which assembles arguments and environment. Both close the child's pipe
 * ends in the parent right after the spawn, since a pipe reports its end only once no writer is
 * left. runProgram then feeds and drains in one poll loop and reaps the child, while
 * spawnWithPipes leaves its pipe ends and the pid to the caller.
 */
#include "tests/support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace corvane::testing {

int spawnProgram(pid_t& pid, const std::string& path, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment, const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> argumentStorage{path};
    argumentStorage.insert(argumentStorage.end(), arguments.begin(), arguments.end());
    // The pointers refer into argumentStorage, so it must be filled completely first; growing it
    // afterwards could move the strings and leave argv dangling.
    std::vector<char*> argv;
    for (std::string& argument : argumentStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Merging by name leaves one entry per variable: an inherited HOME=/a with a given HOME=/b
    // yields only HOME=/b. The split is at the first equals sign, so A=b=c keeps the value b=c,
    // and an entry without one is dropped.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::size_t equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> environmentStorage;
    for (const auto& [name, value] : merged) environmentStorage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : environmentStorage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // posix_spawn returns the error number itself, so callers test the result and do not read
    // errno.
    return posix_spawn(&pid, path.c_str(), actions, nullptr, argv.data(), envp.data());
}

int spawnWithPipes(pid_t& pid, const std::string& path, const std::vector<std::string>& arguments, ProgramPipes& pipes,
                   const std::string& errorFile) {
    int input[2];
    int output[2];
    // Close-on-exec keeps the original pipe descriptors out of the child. If it inherited the
    // write end of its own input, it would never see that input end.
    if (pipe2(input, O_CLOEXEC) != 0) return errno;
    if (pipe2(output, O_CLOEXEC) != 0) {
        const int error = errno;
        close(input[0]);
        close(input[1]);
        return error;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    if (!errorFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    const int result = spawnProgram(pid, path, arguments, {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    if (result != 0) {
        close(input[1]);
        close(output[0]);
        return result;
    }
    // Assigned only after a successful start, so on failure the caller's structure keeps its
    // previous values.
    pipes = ProgramPipes{input[1], output[0]};
    return 0;
}

// A program that cannot be started throws, while one that starts and fails is reported through its
// exit status.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::string& standardInput, const std::map<std::string, std::string>& environment,
                         const std::optional<InheritedPipe>& inherited) {
    int in[2], out[2], err[2], extra[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        (inherited && pipe2(extra, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // dup2 clears close-on-exec on the copy, so the program inherits exactly this descriptor.
    if (inherited) posix_spawn_file_actions_adddup2(&actions, extra[0], inherited->descriptor);

    pid_t pid = 0;
    int spawned = spawnProgram(pid, path, arguments, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (inherited) close(extra[0]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        if (inherited) close(extra[1]);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawned));
    }

    ProgramResult result;
    // The program's inputs, each written as the program takes it and closed at its end.
    struct Feed {
        int fd;
        std::string_view bytes;
    };
    // The views point into the caller's strings, which outlive the loop, so nothing is copied.
    std::vector<Feed> feeds{{in[1], standardInput}};
    if (inherited) feeds.push_back({extra[1], inherited->bytes});
    for (Feed& feed : feeds) {
        // Never blocked on one input while the program waits for us to read another descriptor.
        fcntl(feed.fd, F_SETFL, fcntl(feed.fd, F_GETFL) | O_NONBLOCK);
        // With nothing to send, closing at once gives the program an immediate end of input. A
        // descriptor of -1 marks the feed as finished, and poll skips it.
        if (feed.bytes.empty()) {
            close(feed.fd);
            feed.fd = -1;
        }
    }
    bool outOpen = true, errOpen = true;
    // Without this, writing to a program that has closed its input would kill the test process;
    // now the write fails and the feed is closed. The setting stays in force after the call.
    signal(SIGPIPE, SIG_IGN);
    // The loop ends when both outputs have ended, not when the program exits, so a descendant
    // still holding an output open prolongs it.
    while (outOpen || errOpen) {
        // Slots 0 and 1 are the outputs, and feed k uses slot 2 + k. Without an inherited pipe the
        // last slot stays at -1.
        pollfd fds[4] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {-1, POLLOUT, 0}, {-1, POLLOUT, 0}};
        if (!outOpen) fds[0].fd = -1;
        if (!errOpen) fds[1].fd = -1;
        for (std::size_t k = 0; k < feeds.size(); ++k) fds[2 + k].fd = feeds[k].fd;
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buffer[65536];
        for (int k = 0; k < 2; ++k) {
            // Any event leads to a read, including a hang-up without data; that read returns 0 and
            // marks the output as closed.
            if (fds[k].revents == 0) continue;
            ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) (k == 0 ? result.standardOutput : result.standardError).append(buffer, static_cast<std::size_t>(n));
            else (k == 0 ? outOpen : errOpen) = false;
        }
        for (std::size_t k = 0; k < feeds.size(); ++k) {
            Feed& feed = feeds[k];
            if (feed.fd < 0 || fds[2 + k].revents == 0) continue;
            ssize_t n = write(feed.fd, feed.bytes.data(), feed.bytes.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // A pipe may take only part of the bytes: if 65536 of 100000 are written, 34464 remain
            // for later rounds.
            if (n > 0) feed.bytes.remove_prefix(static_cast<std::size_t>(n));
            if (n <= 0 || feed.bytes.empty()) {
                close(feed.fd);
                feed.fd = -1;
            }
        }
    }
    // Input the program never took is dropped here, once both of its outputs are closed.
    for (Feed& feed : feeds) {
        if (feed.fd >= 0) close(feed.fd);
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1, which no normal exit can produce.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace corvane::testing
