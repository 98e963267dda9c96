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
    std::vector<char*> argv;
    for (std::string& argument : argumentStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);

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
    return posix_spawn(&pid, path.c_str(), actions, nullptr, argv.data(), envp.data());
}

ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const std::string& standardInput, const std::map<std::string, std::string>& environment) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    pid_t pid = 0;
    int spawned = spawnProgram(pid, path, arguments, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawned));
    }

    ProgramResult result;
    std::size_t inputOffset = 0;
    int inputFd = in[1];
    if (standardInput.empty()) {
        close(inputFd);
        inputFd = -1;
    }
    bool outOpen = true, errOpen = true;
    signal(SIGPIPE, SIG_IGN);
    while (outOpen || errOpen) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inputFd, POLLOUT, 0}};
        if (!outOpen) fds[0].fd = -1;
        if (!errOpen) fds[1].fd = -1;
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buffer[65536];
        for (int k = 0; k < 2; ++k) {
            if (fds[k].revents == 0) continue;
            ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) (k == 0 ? result.standardOutput : result.standardError).append(buffer, static_cast<std::size_t>(n));
            else (k == 0 ? outOpen : errOpen) = false;
        }
        if (inputFd >= 0 && fds[2].revents != 0) {
            ssize_t n = write(inputFd, standardInput.data() + inputOffset, standardInput.size() - inputOffset);
            if (n > 0) inputOffset += static_cast<std::size_t>(n);
            if (n <= 0 || inputOffset == standardInput.size()) {
                close(inputFd);
                inputFd = -1;
            }
        }
    }
    if (inputFd >= 0) close(inputFd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace corvane::testing
