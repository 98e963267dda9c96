#include <gtest/gtest.h>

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
