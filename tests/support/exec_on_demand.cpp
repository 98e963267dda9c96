#include "tests/support/exec_on_demand.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process/pinned_process.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::testing {

ExecOnDemand::ExecOnDemand() : fifo_(directory_.path() + "/go") {
    ::mkfifo(fifo_.c_str(), 0600);
    // Opening the FIFO blocks until the test opens it for writing; cat then reads the standard
    // input, which the spawned process's owner closes when it goes.
    process_ = std::make_unique<SpawnedProcess>("/bin/sh", std::vector<std::string>{"sh", "-c", "read line < \"$0\"; exec cat", fifo_});
}

bool ExecOnDemand::exec() {
    std::optional<process::FileIdentity> before;
    // The shell has run once its executable reads as the shell's.
    if (!eventually([&] { return (before = process::executableIdentity(pid())).has_value(); })) return false;
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = ::write(fd, "\n", 1) == 1;
    ::close(fd);
    return written && eventually([&] {
        std::optional<process::FileIdentity> now = process::executableIdentity(pid());
        return now && *now != *before;
    });
}

}  // namespace corvane::testing
