#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "platform/corvane_error.hpp"
#include "platform/files/regular_file.hpp"
#include "platform/keychain/file_io.hpp"
#include "platform/process/child_runner.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::files {
namespace {

using testing::TemporaryDirectory;

// How long an open may take before the test calls it waiting for good: opens that wait on nothing
// end in microseconds; this only keeps a fault from hanging the suite.
constexpr std::chrono::seconds kOpenLimit{10};

// What openRegularFile makes of the name, as "regular", the word for what it refused, or "waits"
// when it had not returned within the limit (a writer is then opened to let it go).
std::string opening(const std::string& path, FinalLink finalLink) {
    auto opened = std::async(std::launch::async, [&] {
        FileNotOpened why;
        const std::optional<OpenedRegularFile> file = openRegularFile(AT_FDCWD, path, finalLink, &why);
        if (!file) return std::string(why.word());
        // Reads block again, as every reader of a regular file expects.
        const int flags = ::fcntl(file->fd.get(), F_GETFL);
        return (flags & O_NONBLOCK) == 0 && S_ISREG(file->status.st_mode) ? std::string("regular") : std::string("non-blocking");
    });
    if (opened.wait_for(kOpenLimit) != std::future_status::ready) {
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        opened.wait();
        if (writer >= 0) ::close(writer);
        return "waits";
    }
    return opened.get();
}

// Whatever is in a file's place that is no regular file is refused at once and said as what it is;
// a regular file opens for blocking reads, through a final link only when links are followed.
TEST(RegularFileOpening, OnlyARegularFileOpensAndNothingElseIsWaitedOn) {
    TemporaryDirectory directory;
    testing::writeTextFile(directory.file("regular"), "bytes");
    testing::plantNonFile(testing::NonFile::fifo, directory.file("fifo"));
    testing::plantNonFile(testing::NonFile::socket, directory.file("socket"));
    ASSERT_EQ(::mkdir(directory.file("directory").c_str(), 0700), 0);
    std::filesystem::create_symlink(directory.file("regular"), directory.file("link"));
    struct Case {
        std::string path;
        FinalLink finalLink;
        std::string expected;
    };
    const Case cases[] = {
        {directory.file("regular"), FinalLink::refused, "regular"},
        {directory.file("fifo"), FinalLink::refused, "fifo"},
        {directory.file("socket"), FinalLink::refused, "socket"},
        {directory.file("directory"), FinalLink::refused, "directory"},
        {"/dev/null", FinalLink::followed, "character_device"},
        {directory.file("link"), FinalLink::refused, "ELOOP"},
        {directory.file("link"), FinalLink::followed, "regular"},
        {directory.file("missing"), FinalLink::refused, "ENOENT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(opening(c.path, c.finalLink), c.expected) << c.path;
    }
    // The appender refuses what the reader refuses, the pipe without a reader included.
    for (const char* name : {"fifo", "socket", "directory", "link"}) {
        EXPECT_FALSE(keychain::appendToFile(directory.file(name), Bytes{'x'}, false)) << name;
    }
}

// Every open the kernel reports on the watched file so far (IN_OPEN), without waiting for one.
int opensReported(int watch) {
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = ::read(watch, events, sizeof events);
        if (got <= 0) return opens;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & IN_OPEN) != 0) ++opens;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// A device node in a file's place (made here with mknod, which needs root) is refused by the
// readers of the service's own files, the record and item reader, the appender and the opener of
// a program to run, and never opened: a device's open runs its driver, whatever that does. The
// kernel reports every open of the node (an O_PATH one is no open); none comes.
TEST(RegularFileOpening, ADeviceInAFilesPlaceIsRefusedWithoutBeingOpened) {
    TemporaryDirectory directory;
    const std::string device = directory.file("item");
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);  // the zero device
    const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), device.c_str(), IN_OPEN), 0);
    FileNotOpened why;
    EXPECT_FALSE(keychain::readSmallRegularFile(device, 100, &why).has_value());
    EXPECT_EQ(why.error, 0);
    EXPECT_EQ(why.word(), "character_device");
    EXPECT_FALSE(keychain::appendToFile(device, Bytes{'x'}, false));
    EXPECT_FALSE(openRegularFile(AT_FDCWD, device, FinalLink::followed).has_value());
    EXPECT_THROW(process::openExecutable(device), corvane::CorvaneError);
    EXPECT_EQ(opensReported(watch.get()), 0);
    // The watch does see an open of the node.
    ::close(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(opensReported(watch.get()), 1);
}

}  // namespace
}  // namespace corvane::files
