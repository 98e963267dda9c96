// What a fresh reading of the Node runtime costs a runtime measurement, which hashes it once at
// every controller connection and browser admission of a build of the service's user (the
// development distribution: every file the user's, so nothing read at a path is remembered): the
// stable reader's digest of a copy of this machine's Node (about 100 MB) owned by the user, against
// the same reading of the file the package manager installed (root's, writable by no one else),
// which is answered from the digest memory after its first reading; and the user's copy read as a
// signed component is, its signature checked in the same pass.
//
//   build-bench/bench/corvane_fresh_reading_bench [--benchmark_...]
//
// The Node executable is CORVANE_BENCH_NODE, else /usr/bin/node. Built like the post-quantum
// benchmark (see CMakeLists.txt here); run as an unprivileged user.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>

#include "actuator/runtime/runtime_components.hpp"
#include "actuator/runtime/stable_file_read.hpp"

namespace corvane {
namespace {

constexpr std::int64_t kNoTimeCutoff = std::numeric_limits<std::int64_t>::max();

std::string nodePath() {
    const char* given = std::getenv("CORVANE_BENCH_NODE");
    return given != nullptr ? given : "/usr/bin/node";
}

// A copy of Node in a private directory of the user, removed after the benchmark.
class UserCopy {
public:
    UserCopy() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-fresh-reading-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        directory_ = pattern;
        path_ = directory_ + "/corvane-node";
        std::filesystem::copy_file(nodePath(), path_);
        ::chmod(path_.c_str(), 0755);
    }
    ~UserCopy() {
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }
    UserCopy(const UserCopy&) = delete;
    UserCopy& operator=(const UserCopy&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
};

void digestEachTime(benchmark::State& state, const std::string& path, std::uint32_t owner) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        state.SkipWithError("no Node executable");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(requesterDigestStableRegularFile(path, "corvane-node", owner, kNoTimeCutoff,
                                                                  kRequesterRuntimeNodeMaximumBytes));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(status.st_size));
}

void BM_NodeOfTheUserReadAfresh(benchmark::State& state) {
    const UserCopy copy;
    digestEachTime(state, copy.path(), static_cast<std::uint32_t>(::getuid()));
}
BENCHMARK(BM_NodeOfTheUserReadAfresh)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The reading a signed component gets: the same one pass, and in it the signature's check (the
// file's last MiB held, the content's digest continued from the file's). Node as installed carries
// no signature of ours, so the check ends at the trailer; the bytes are read and hashed as for a
// signed file.
void BM_NodeOfTheUserReadAfreshWithItsSignatureCheck(benchmark::State& state) {
    const UserCopy copy;
    struct stat status {};
    if (::stat(copy.path().c_str(), &status) != 0) {
        state.SkipWithError("no Node executable");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(requesterDigestStableSignedFile(copy.path(), "corvane-node",
                                                                 {static_cast<std::uint32_t>(::getuid())},
                                                                 kNoTimeCutoff, kRequesterRuntimeNodeMaximumBytes));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(status.st_size));
}
BENCHMARK(BM_NodeOfTheUserReadAfreshWithItsSignatureCheck)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_NodeOfRootRemembered(benchmark::State& state) { digestEachTime(state, nodePath(), 0); }
BENCHMARK(BM_NodeOfRootRemembered)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace corvane
