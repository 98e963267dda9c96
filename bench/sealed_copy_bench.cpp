// What a sealed copy of the Node runtime costs, against hashing the file afresh, and how much
// shared memory the copies hold while new versions of the file come (a touch is one). Built with
// the platform library alone; meaningful figures come from a Release build:
//   cmake --build build-bench --target corvane_sealed_copy_bench
//   build-bench/bench/corvane_sealed_copy_bench [file]      (default: the node on PATH)
//
// On the development machine (Node 20, 98.9 MB; Release build, processor time, median of 7):
//   hashed afresh 81.6 ms; copied, sealed and hashed 156.0 ms.
//   Six touches, the job of each holding its copy until the next: one copy held after each
//   (98.9 MB), where a memory of four versions held 1, 2, 3, 4, 4, 4 copies (up to 395.7 MB).
//   With no job holding it, the copy is let go kSealedCopyIdleRelease (60 s) after the last job.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/digest.hpp"
#include "platform/files/file_digest_cache.hpp"
#include "platform/files/sealed_copy.hpp"

namespace {

constexpr int kRounds = 7;
constexpr std::uint64_t kMaximumBytes = 1ULL << 30;
constexpr int kVersions = 6;
const char* const kCopyName = "corvane-sealed-copy-bench";

double processorMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <typename Step>
double medianMilliseconds(Step step) {
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
        const double start = processorMilliseconds();
        step();
        times.push_back(processorMilliseconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void hashAfresh(int fd) {
    corvane::crypto::Sha256Hasher hasher;
    static std::uint8_t buffer[1 << 16];
    off_t offset = 0;
    for (ssize_t count; (count = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += count) {
        hasher.update(buffer, static_cast<std::size_t>(count));
    }
    (void)hasher.finish();
}

// The copies of kCopyName open in this process and their bytes.
std::pair<int, std::uint64_t> copiesHeld() {
    int count = 0;
    std::uint64_t bytes = 0;
    const std::string shown = std::string("/memfd:") + kCopyName + " (deleted)";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() != shown) continue;
        struct stat status {};
        if (::stat(entry.path().c_str(), &status) == 0) {
            ++count;
            bytes += static_cast<std::uint64_t>(status.st_blocks) * 512;
        }
    }
    return {count, bytes};
}

}  // namespace

int main(int argc, char** argv) {
    std::string file = argc > 1 ? argv[1] : "";
    if (file.empty()) {
        const char* path = std::getenv("PATH");
        for (std::string rest = path ? path : ""; !rest.empty();) {
            const std::string directory = rest.substr(0, rest.find(':'));
            rest = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
            if (::access((directory + "/node").c_str(), X_OK) == 0) {
                file = std::filesystem::canonical(directory + "/node");
                break;
            }
        }
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", file.c_str());
        return 1;
    }
    struct stat status {};
    ::fstat(fd, &status);
    std::printf("file: %s, %.1f MB\n", file.c_str(), static_cast<double>(status.st_size) / 1e6);
    std::printf("hashed afresh:            %7.1f ms of processor time (median of %d)\n",
                medianMilliseconds([&] { hashAfresh(fd); }), kRounds);
    std::printf("copied, sealed and hashed: %7.1f ms of processor time (median of %d)\n",
                medianMilliseconds([&] { (void)corvane::files::sealedCopyOf(fd, kCopyName, kMaximumBytes); }), kRounds);

    // New versions of a copy of the file, each copied as a job would once it has settled.
    const std::string versions = std::filesystem::temp_directory_path() / ("corvane-sealed-copy-bench-" + std::to_string(::getpid()));
    std::filesystem::copy_file(file, versions, std::filesystem::copy_options::overwrite_existing);
    std::shared_ptr<const corvane::files::SealedCopy> inUse;
    for (int version = 1; version <= kVersions; ++version) {
        ::utimensat(AT_FDCWD, versions.c_str(), nullptr, 0);
        std::this_thread::sleep_for(std::chrono::nanoseconds(corvane::files::kFileDigestSettleNanoseconds) +
                                    std::chrono::milliseconds(50));
        const int versionFd = ::open(versions.c_str(), O_RDONLY | O_CLOEXEC);
        inUse = corvane::files::rememberedSealedCopy(versionFd, kCopyName, kMaximumBytes);
        ::close(versionFd);
        const auto [count, bytes] = copiesHeld();
        std::printf("after version %d (a touch): %d cop%s held, %.1f MB of shared memory\n", version, count,
                    count == 1 ? "y" : "ies", static_cast<double>(bytes) / 1e6);
    }
    inUse.reset();
    std::filesystem::remove(versions);
    const auto [count, bytes] = copiesHeld();
    std::printf("no job holding it: %d kept (%.1f MB) until %lld s have passed\n", count,
                static_cast<double>(bytes) / 1e6,
                static_cast<long long>(corvane::files::kSealedCopyIdleRelease.count() / 1000));
    return 0;
}
