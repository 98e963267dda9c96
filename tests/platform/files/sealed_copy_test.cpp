#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/files/sealed_copy.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::files {
namespace {

constexpr std::uint64_t kMaximumBytes = 1 << 20;

// Memory files of `name` open in this process: the copies that exist, kept or held.
int copiesOf(const std::string& name) {
    int count = 0;
    const std::string shown = "/memfd:" + name + " (deleted)";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == shown) ++count;
    }
    return count;
}

// Waits until `ready` holds, for as long as a pool thread may take to run a due sweep.
bool eventually(const std::function<bool()>& ready) {
    for (int tries = 0; tries < 2000; ++tries) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

class SealedCopies : public ::testing::Test {
protected:
    // Writes the file anew (a new version) and lets it settle, then copies it as a job would.
    std::shared_ptr<const SealedCopy> newVersionCopied(const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        testing::RememberedDigests::letSettle(path);
        return copied();
    }
    std::shared_ptr<const SealedCopy> copied() {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto copy = rememberedSealedCopy(fd, name, kMaximumBytes);
        ::close(fd);
        return copy;
    }

    testing::InstalledManualClock clock;
    testing::RememberedDigests settled;
    testing::TemporaryDirectory directory;
    const std::string path = directory.file("runtime");
    const std::string name = "sealed-copy-test-" + std::to_string(::getpid());
};

// Each new version replaces the kept copy: however many versions come, only the copy in use (and
// an older one while a job still holds it) exists; once no job has held it for the idle while, no
// copy is left.
TEST_F(SealedCopies, ANewVersionReplacesTheKeptCopyAndAnIdleCopyIsLetGo) {
    auto held = newVersionCopied("version 0");
    for (int version = 1; version <= 6; ++version) {
        auto current = newVersionCopied("version " + std::to_string(version));
        // The job of the first version still runs: its copy and the current one.
        EXPECT_EQ(copiesOf(name), 2) << version;
    }
    held.reset();
    EXPECT_EQ(copiesOf(name), 1);
    // The same version is not copied again while it is kept.
    auto again = copied();
    auto twice = copied();
    EXPECT_EQ(again.get(), twice.get());
    EXPECT_EQ(copiesOf(name), 1);
    again.reset();
    twice.reset();
    clock->advanceMilliseconds(kSealedCopyIdleRelease.count());
    EXPECT_TRUE(eventually([&] { return copiesOf(name) == 0; })) << "an idle copy was kept";
    // The next job copies the file again.
    EXPECT_NE(copied(), nullptr);
}

}  // namespace
}  // namespace corvane::files
