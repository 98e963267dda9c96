#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/keychain/file_io.hpp"
#include "platform/keychain/keychain.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::keychain {
namespace {

using testing::TemporaryDirectory;
using testing::writeTextFile;

TEST(SmallRegularFile, ReadsUpToTheLimitAndRefusesOneByteMore) {
    TemporaryDirectory directory;
    struct Case {
        const char* name;
        std::size_t fileBytes;
        std::size_t limit;
        bool read;
    };
    const Case cases[] = {
        {"empty", 0, 100, true},
        {"an item's size", 38, 100, true},
        {"exactly the limit", 100, 100, true},
        {"one byte past the limit", 101, 100, false},
        {"far past the limit", 1 << 20, 100, false},
    };
    for (const Case& c : cases) {
        std::string path = directory.file("item");
        writeTextFile(path, std::string(c.fileBytes, 'i'));
        std::optional<Bytes> content = readSmallRegularFile(path, c.limit);
        ASSERT_EQ(content.has_value(), c.read) << c.name;
        if (content) {
            EXPECT_EQ(*content, Bytes(c.fileBytes, 'i')) << c.name;
        }
    }
}

// Both forms put the new bytes in place whole and leave no temporary file; the durable one answers
// false wherever the plain one does.
TEST(FileReplacement, NewBytesReplaceTheOldWholeAndNothingIsLeftBeside) {
    TemporaryDirectory directory;
    for (auto replace : {&replaceFileAtomically, &replaceFileDurably}) {
        const std::string path = directory.file("record");
        writeTextFile(path, "old bytes, longer than the new");
        EXPECT_TRUE(replace(path, Bytes{'n', 'e', 'w'}));
        EXPECT_EQ(readSmallRegularFile(path, 100), (Bytes{'n', 'e', 'w'}));
        EXPECT_FALSE(replace(directory.file("missing") + "/record", Bytes{'x'}));
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory.path())) ++entries;
        EXPECT_EQ(entries, 1U);
    }
}

// Bytes are added only to a regular file already at the path, never through a link; a replacement
// without syncs leaves the new bytes whole and nothing beside them; a temporary file is told by its
// name.
TEST(FileAppend, AddsToARegularFileOnlyAndAnUnsyncedReplacementLeavesNothingBeside) {
    TemporaryDirectory directory;
    const std::string path = directory.file("record");
    EXPECT_FALSE(appendToFile(path, Bytes{'x'}, false)) << "no file to add to";
    EXPECT_TRUE(replaceFileUnsynced(path, Bytes{'a', '\n'}));
    EXPECT_TRUE(appendToFile(path, Bytes{'b', '\n'}, true));
    EXPECT_TRUE(appendToFile(path, Bytes{'c'}, false));
    EXPECT_EQ(readSmallRegularFile(path, 100), (Bytes{'a', '\n', 'b', '\n', 'c'}));

    const std::string target = directory.file("target");
    writeTextFile(target, "target");
    std::filesystem::create_symlink(target, directory.file("link"));
    EXPECT_FALSE(appendToFile(directory.file("link"), Bytes{'x'}, true));
    EXPECT_EQ(readSmallRegularFile(target, 100), (Bytes{'t', 'a', 'r', 'g', 'e', 't'}));

    EXPECT_FALSE(replaceFileUnsynced(directory.file("missing") + "/record", Bytes{'x'}));
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        EXPECT_FALSE(isTemporaryFileName(entry.path().filename().string())) << entry.path();
        ++entries;
    }
    EXPECT_EQ(entries, 3U);
    EXPECT_TRUE(isTemporaryFileName(".tmp-0011223344556677"));
    EXPECT_FALSE(isTemporaryFileName("job_1.json"));
}

TEST(SmallRegularFile, ASmallReadUnderALargeLimitHoldsASmallBuffer) {
    TemporaryDirectory directory;
    writeTextFile(directory.file("item"), std::string(38, 'i'));
    std::optional<Bytes> content = readSmallRegularFile(directory.file("item"), kMaximumItemBytes + 64);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->size(), 38u);
    // The buffer follows the file, not the 16 MiB the store allows.
    EXPECT_LT(content->capacity(), 4096u);
}

}  // namespace
}  // namespace corvane::keychain
