/*
 * Walks /proc once and keeps the process ids whose owner and command line both fit; the result is
 * a snapshot, in directory order.
 */
#include "tests/support/user_processes.hpp"

#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_home.hpp"

namespace corvane::testing {

std::vector<pid_t> processesOfThisUser(const std::function<bool(const std::string& commandLine)>& matches) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Entries such as "self" or "net" are not processes; only all-digit names are process ids.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string status;
        std::string command;
        try {
            status = readTextFile(entry.path() / "status");
            command = readTextFile(entry.path() / "cmdline");
        } catch (...) {
            continue;  // ended meanwhile
        }
        const std::size_t uidLine = status.find("\nUid:");
        // The leading newline ties the match to a line start. Of the numbers after "Uid:", the
        // first is the real uid, and stoul stops at the blank behind it.
        if (uidLine == std::string::npos || std::stoul(status.substr(uidLine + 5)) != ::getuid()) continue;
        if (matches(command)) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

}  // namespace corvane::testing
