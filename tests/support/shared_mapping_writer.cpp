/*
 * Forks a child that maps a file shared and changes its bytes on command, and offers a wait for
 * the file's times to grow old enough. Commands travel as fixed-size blocks through one pipe and
 * single-byte replies come back through another. The constructor returns only after the child
 * reports its mapping ready, and a single write waits for its reply in the same way. An
 * alternation gets no reply and keeps the child busy until the destructor kills and reaps it.
 */
#include "tests/support/shared_mapping_writer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/files/file_digest_cache.hpp"
#include "tests/support/file_times.hpp"

namespace corvane::testing {
namespace {

// One command: what to do, where, and the bytes (two texts for an alternation).
struct Command {
    char kind = 0;  // 'w' write once, 'a' alternate
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    // The texts are held inside the struct, not pointed to, because its raw bytes are what crosses
    // the pipe to the other process.
    char first[256] = {};
    char second[256] = {};
};

// A pipe read may give fewer bytes than asked, so this goes on until the full size is in. An
// interrupted read is retried; end of file or another error gives false, even after a partial
// read.
bool readExactly(int fd, void* into, std::size_t size) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        ssize_t count = ::read(fd, bytes, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// The writer process: only system calls and plain copies, as befits a child forked from a process
// with other threads.
[[noreturn]] void serve(const char* path, int commands, int replies, pid_t parent) {
    // Ends with the test process, however that ends: it holds the test's output streams too.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    // Opened for reading and writing because a shared mapping with write permission needs both.
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_size <= 0) ::_exit(1);
    // The volatile pointer keeps the compiler from dropping stores that look useless, such as
    // writing a byte back to itself or overwriting one text with the next.
    auto* mapping = static_cast<volatile char*>(
        ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    if (mapping == MAP_FAILED) ::_exit(1);
    mapping[0] = mapping[0];  // the page made dirty, its write fault stamping the times now
    char ready = 'r';
    if (::write(replies, &ready, 1) != 1) ::_exit(1);
    Command command;
    while (readExactly(commands, &command, sizeof command)) {
        if (command.kind == 'w') {
            for (std::uint32_t i = 0; i < command.length; ++i) mapping[command.offset + i] = command.first[i];
            char done = 'k';
            if (::write(replies, &done, 1) != 1) ::_exit(1);
            continue;
        }
        // This loop never goes back to reading commands, so an alternation must be the last one
        // sent. A later single write would wait for a reply that does not come.
        for (;;) {
            for (std::uint32_t i = 0; i < command.length; ++i) mapping[command.offset + i] = command.first[i];
            for (std::uint32_t i = 0; i < command.length; ++i) mapping[command.offset + i] = command.second[i];
        }
    }
    ::_exit(0);
}

Command command(char kind, std::size_t offset, std::string_view first, std::string_view second) {
    Command made;
    // An alternation needs two texts of equal length, since one length serves both. At offset
    // 4090, 6 bytes end at 4096 and pass, while 7 are refused.
    if (first.size() > sizeof made.first || second.size() != (kind == 'a' ? first.size() : 0) ||
        offset + first.size() > 4096) {
        throw std::invalid_argument("a shared-mapping write stays in the first page, at most 256 bytes");
    }
    made.kind = kind;
    made.offset = static_cast<std::uint32_t>(offset);
    made.length = static_cast<std::uint32_t>(first.size());
    if (!first.empty()) std::memcpy(made.first, first.data(), first.size());
    if (!second.empty()) std::memcpy(made.second, second.data(), second.size());
    return made;
}

}  // namespace

SharedMappingWriter::SharedMappingWriter(const std::string& path) {
    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(replies, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Taken before the fork so the child can compare it with its parent's id. If the parent died
    // before the child asked for the death signal, the ids differ and the child exits.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) serve(path.c_str(), commands[0], replies[1], parent);
    ::close(commands[0]);
    ::close(replies[1]);
    commands_ = commands[1];
    replies_ = replies[0];
    char ready = 0;
    // A child that fails during setup exits, which closes the last write end of the reply pipe;
    // the read then meets end of file instead of hanging.
    if (!readExactly(replies_, &ready, 1) || ready != 'r') throw std::runtime_error("cannot map " + path);
}

SharedMappingWriter::~SharedMappingWriter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(commands_);
    ::close(replies_);
}

void SharedMappingWriter::write(std::size_t offset, std::string_view bytes) {
    const Command made = command('w', offset, bytes, {});
    char done = 0;
    if (::write(commands_, &made, sizeof made) != static_cast<ssize_t>(sizeof made) || !readExactly(replies_, &done, 1)) {
        throw std::runtime_error("the shared-mapping writer ended");
    }
}

void SharedMappingWriter::alternate(std::size_t offset, std::string_view first, std::string_view second) {
    const Command made = command('a', offset, first, second);
    // Success means only that the command is in the pipe; the child may not have written its first
    // byte yet.
    if (::write(commands_, &made, sizeof made) != static_cast<ssize_t>(sizeof made)) {
        throw std::runtime_error("the shared-mapping writer ended");
    }
}

void waitUntilASecondPastTheLastChange(const std::string& path) {
    // Past the settling of a version, with a tenth of a second to spare for the kernel's coarse
    // file clock.
    constexpr std::int64_t kPastSettled = files::kFileDigestSettleNanoseconds + 100'000'000;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot examine " + path);
    const std::int64_t settled = lastChangedAt(status) + kPastSettled;
    struct timespec now {};
    // The wait ends only when the clock is strictly past the limit. A pause cut short by a signal
    // does no harm, as the clock is read again each round.
    while (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && nanoseconds(now) <= settled) {
        const struct timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace corvane::testing
