/*
 * Checks in which states of the support directory applicationSupportFileLock gives a lock that is
 * held. Each case gets a fresh temporary home, prepares the directory in its own way and then asks
 * for the lock, and the answer is compared with what is on disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "actuator/foundation/support_file_lock.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// A lock file in a directory that others can write into, or reached through a link, could be
// replaced under its holder; such a directory gives no lock at all.
TEST(ApplicationSupportFileLock, IsTakenOnlyInAPrivateDirectoryOfThisUser) {
    struct Case {
        const char* name;
        void (*prepare)(const std::string& directory, const std::string& home);
        bool held;
    };
    const Case cases[] = {
        {"missing, made private", [](const std::string&, const std::string&) {}, true},
        {"existing 0755", [](const std::string& d, const std::string&) { ASSERT_EQ(::mkdir(d.c_str(), 0755), 0); }, true},
        {"group-writable",
         [](const std::string& d, const std::string&) {
             ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
             // mkdir takes the umask off its mode: under 022, 0770 would become 0750 and the group
             // could not write. chmod sets the bits exactly.
             ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
         },
         false},
        {"a link to a private directory",
         [](const std::string& d, const std::string& home) {
             const std::string target = home + "/elsewhere";
             ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
             ASSERT_EQ(::symlink(target.c_str(), d.c_str()), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        testing::TemporaryHome home;
        const std::string directory = home.applicationSupport();
        // Stops at the parent, because whether the directory itself exists is what the cases
        // differ in.
        std::filesystem::create_directories(std::filesystem::path(directory).parent_path());
        c.prepare(directory, home.path());
        files::ExclusiveFileLock lock = applicationSupportFileLock(".probe.lock");
        EXPECT_EQ(lock.held(), c.held) << c.name;
        struct stat status {};
        // A refused lock must leave no file behind. lstat still passes through a linked directory,
        // so a file made in the link's target would be noticed.
        EXPECT_EQ(::lstat((directory + "/.probe.lock").c_str(), &status) == 0, c.held) << c.name;
    }
}

}  // namespace
}  // namespace corvane
