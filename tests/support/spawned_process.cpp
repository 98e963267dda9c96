/*
 * Starts a program with a pipe as its standard input and keeps the write end, so closing that end
 * gives the child end of file. Finishing closes the pipe before it waits, which lets a child that
 * reads to the end exit. The destructor finishes too, and so blocks until the child has ended.
 */
#include "tests/support/spawned_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace corvane::testing {

SpawnedProcess::SpawnedProcess(const std::string& executable, const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close on exec, but the duplicate at descriptor 0 does not, so the child keeps
    // only its standard input.
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<std::string> storage = argv;
    std::vector<char*> pointers;
    for (std::string& argument : storage) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int result = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    stdinWrite_ = fds[1];
    if (result != 0) {
        close(stdinWrite_);
        throw std::runtime_error("cannot start " + executable + ": " + std::strerror(result));
    }
}

int SpawnedProcess::finish() {
    if (stdinWrite_ >= 0) {
        close(stdinWrite_);
        stdinWrite_ = -1;
    }
    int exitStatus = -1;
    if (pid_ > 0) {
        int status = 0;
        pid_t waited = -1;
        while ((waited = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == pid_ && WIFEXITED(status)) exitStatus = WEXITSTATUS(status);
        pid_ = -1;
    }
    return exitStatus;
}

bool SpawnedProcess::hasEnded() const {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    // WNOWAIT leaves the ended child for the later wait. With WNOHANG a running child also gives
    // 0, but its si_pid stays 0.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

SpawnedProcess::~SpawnedProcess() { finish(); }

}  // namespace corvane::testing
