// The administration program of a development machine: it starts the controller's lifecycle client
// with the enrollment request it reads on standard input, as the vault's administration app starts
// it on a machine set up in the "this_machine" mode, and stays its parent until it ends. The
// actuator accepts such a setup only under an administration program signed by the maker, so the
// run command signs this program with the development maker as the local administration app.
//
//   corvane-development-administrator CONTROLLER < REQUEST
//
// The lifecycle client's result line and failure line pass through; its exit status is this
// program's.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/corvane_error.hpp"
#include "common/output_writes.hpp"
#include "common/program_start.hpp"
#include "platform/process/child_runner.hpp"

extern char** environ;

namespace {

// The lifecycle client reads at most 1 MiB; one byte more shows a request that is too large.
constexpr std::size_t kRequestLimitBytes = 1024 * 1024 + 1;
// The lifecycle client's own waits add up to at most eleven minutes for enroll and a minute for
// each other step; a client still running after this is hung.
constexpr std::chrono::milliseconds kLifecycleClientLimit{15 * 60 * 1000};
// The lifecycle client writes one line either way; more is kept only for a person to read.
constexpr std::size_t kOutputLimitBytes = 64 * 1024;

std::string readStandardInput() {
    std::string bytes;
    char chunk[16 * 1024];
    while (bytes.size() < kRequestLimitBytes) {
        const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    return bytes;
}

// The request in an anonymous file the child reads to its end: a pipe would need a writer beside
// the child for a request larger than the pipe's buffer.
corvane::UniqueFd requestFile(const std::string& request) {
    corvane::UniqueFd file(memfd_create("corvane-enrollment-request", MFD_CLOEXEC));
    if (file.get() < 0 || !corvane::writeFully(file.get(), request) || lseek(file.get(), 0, SEEK_SET) != 0) {
        throw corvane::CorvaneError("NSPOSIXErrorDomain", errno, "the enrollment request could not be staged");
    }
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    corvane::prepareProcessAtStart();
    if (argc != 2) {
        corvane::writeFully(STDERR_FILENO, "usage: corvane-development-administrator CONTROLLER < REQUEST\n");
        return 2;
    }
    try {
        const std::string request = readStandardInput();
        corvane::UniqueFd file = requestFile(request);
        corvane::process::OpenedExecutable controller = corvane::process::openExecutable(argv[1]);
        corvane::process::ChildEnvironment environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const char* separator = std::strchr(*entry, '=');
            if (separator != nullptr && separator != *entry) {
                environment.set(std::string(*entry, static_cast<std::size_t>(separator - *entry)), separator + 1);
            }
        }
        corvane::process::ChildRequest child;
        child.program = controller.fd.get();
        child.arguments = {argv[1], "--requester-lifecycle-client", "--request-fd", "3"};
        child.environment = &environment.entries();
        child.passedDescriptors = {file.get()};
        child.deadline = kLifecycleClientLimit;
        child.outputLimit = kOutputLimitBytes;
        child.errorLimit = kOutputLimitBytes;
        const corvane::process::ChildOutcome outcome = corvane::process::runChild(child);
        corvane::writeFully(STDOUT_FILENO, corvane::textOf(outcome.output.bytes()));
        corvane::writeFully(STDERR_FILENO, corvane::textOf(outcome.errorOutput.bytes()));
        if (outcome.ending != corvane::process::ChildOutcome::Ending::exited) {
            corvane::writeFully(STDERR_FILENO, "the lifecycle client did not end by itself\n");
            return 2;
        }
        return outcome.exitStatus;
    } catch (const corvane::CorvaneError& error) {
        corvane::writeFully(STDERR_FILENO, "corvane-development-administrator: " + error.description() + "\n");
        return 2;
    }
}
