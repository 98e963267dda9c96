/*
 * Checks the helpers that read fields from JSON, encode and digest values, resolve paths, load a
 * small metadata file and write a reply to a descriptor. The path and metadata cases build real
 * directories, links and files in a temporary directory, because the answers depend on what the
 * file system holds. Some cases change state of the whole process, namely the random source switch
 * and the working directory, and put it back before they end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"
#include "platform/crypto/random.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

TEST(FieldReaders, TrimTextReadsOnlyTexts) {
    Json object = {{"t", " \t\nabc \n"}, {"n", 5}, {"b", true}, {"z", nullptr}, {"a", Json::array()}};
    EXPECT_EQ(textField(object, "t"), "abc");
    // Wrong types and a missing key give the same empty text, so a caller cannot tell them apart
    // by the result.
    for (const char* key : {"n", "b", "z", "a", "missing"}) EXPECT_EQ(textField(object, key), "") << key;
    EXPECT_EQ(trimText(nullptr), "");
    EXPECT_EQ(useText(Json("  a b ")), "a b");
}

TEST(FieldReaders, IntFieldTable) {
    struct Case {
        Json value;
        std::optional<std::int64_t> expected;
    };
    // Fractions are cut towards zero, so 7.9 gives 7 and -7.9 gives -7, and booleans count as 1
    // and 0, but the text "7" is not converted. Values outside the signed 64-bit range give
    // nothing instead of wrapping: 1e19 is above the maximum of about 9.22e18. The minimum, -2^63,
    // is exact as a double and is therefore accepted.
    const Case cases[] = {
        {7, 7},
        {7.0, 7},
        {7.9, 7},
        {-7.9, -7},
        {true, 1},
        {false, 0},
        {"7", std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({7}), std::nullopt},
        {Json::object(), std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
        {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
        {1e19, std::nullopt},
        {-1e19, std::nullopt},
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
    };
    for (const Case& c : cases) {
        Json object = {{"k", c.value}};
        EXPECT_EQ(intField(object, "k"), c.expected) << c.value.dump();
        EXPECT_EQ(useInt(object, "k"), c.expected) << c.value.dump();
    }
    EXPECT_EQ(intField(Json::object(), "k"), std::nullopt);
    // A non-finite number never arrives from the reader but may be built in code.
    EXPECT_EQ(intField(Json{{"k", std::nan("")}}, "k"), std::nullopt);
    EXPECT_EQ(intField(Json{{"k", std::numeric_limits<double>::infinity()}}, "k"), std::nullopt);
}

TEST(Canonical, SameBytesWhateverTheInsertionOrder) {
    Json first = Json::object();
    first["b"] = "x/y";
    first["a"] = 1;
    Json second = Json::object();
    second["a"] = 1;
    second["b"] = "x/y";
    EXPECT_EQ(textOf(canonicalJSONData(first)), R"({"a":1,"b":"x/y"})");
    EXPECT_EQ(canonicalJSONData(first), canonicalJSONData(second));
    EXPECT_EQ(textOf(canonicalJSONData(nullptr)), "null");
    EXPECT_EQ(textOf(canonicalJSONData("abc")), "\"abc\"");
    // NaN and binary values have no JSON form, so encoding throws and no digest is made from a
    // substitute.
    EXPECT_THROW(canonicalJSONData(Json{{"x", std::nan("")}}), CorvaneError);
    EXPECT_THROW(useSHA256(Json::binary({1})), CorvaneError);
    // This form escapes the slash and the canonical one does not, so the two texts differ for the
    // same object. The digest is taken over the canonical bytes and would change if the forms were
    // swapped.
    EXPECT_EQ(sortedKeysJSONText(first), R"({"a":1,"b":"x\/y"})");
    EXPECT_EQ(useSHA256(first), sha256Hex(std::string_view(R"({"a":1,"b":"x/y"})")));
}

TEST(Digests, SixtyFourLowerHexDigits) {
    EXPECT_EQ(sha256Hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The exact-use names of the base64 forms keep their meaning: unpadded URL-safe out, either
// alphabet in, no trimming.
TEST(Base64, TheExactUseForms) {
    // The 16 bits of fb ff split into 62, 63 and, padded with two zero bits, 60, which are "-",
    // "_" and "8" in the URL-safe alphabet. The standard alphabet writes the first two as "+" and
    // "/".
    EXPECT_EQ(useEncode(Bytes{0xfb, 0xff}), "-_8");
    EXPECT_EQ(useDecode("+/8="), (Bytes{0xfb, 0xff}));
    EXPECT_EQ(useDecode(" YQ\n"), std::nullopt);
}

TEST(UseRandom, FailsWithExactUseCode16) {
    EXPECT_EQ(useRandom(3).size(), 3u);
    crypto::setRandomSourceFailureForTesting(true);
    try {
        useRandom(3);
        // Without this line a call that does not throw would let the case pass.
        ADD_FAILURE() << "no error";
    } catch (const CorvaneError& error) {
        EXPECT_TRUE(error.is("CorvaneExactUse", 16));
        EXPECT_EQ(error.description(), "");
    }
    crypto::setRandomSourceFailureForTesting(false);
}

TEST(Paths, NormalisedAndResolved) {
    testing::TemporaryDirectory directory;
    std::string real = directory.file("real");
    mkdir(real.c_str(), 0700);
    std::string link = directory.file("link");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    EXPECT_EQ(normalizedConfigPath(std::nullopt), "");
    EXPECT_EQ(normalizedConfigPath("   \n"), "");
    // Outer white space goes first, then "." and the pair "x/.." drop out although x does not
    // exist, and the link is replaced by its target.
    EXPECT_EQ(normalizedConfigPath("  " + link + "/./x/../config.json \n"), real + "/config.json");
    EXPECT_EQ(resolvedFilePath(""), "");
    EXPECT_EQ(resolvedFilePath(directory.path() + "/missing/../real/"), real);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // A relative path is resolved against the working directory, which belongs to the whole
    // process, so the old one is restored below for the cases that follow.
    ASSERT_EQ(chdir(real.c_str()), 0);
    EXPECT_EQ(normalizedConfigPath("c.json"), real + "/c.json");
    ASSERT_EQ(chdir(cwd), 0);
}

// A path without "." or ".." that exists is answered by one question to the kernel, anything else
// part by part: both give the same answers, links resolved and a missing tail kept as written.
TEST(Paths, ResolvedPathsAreTheSameWhicheverWayTheyAreAnswered) {
    testing::TemporaryDirectory directory;
    // The temporary directory may itself lie behind a link. The expected results are compared as
    // text, so they must start from the resolved base. realpath allocates this buffer, hence the
    // free.
    char* canonical = realpath(directory.path().c_str(), nullptr);
    ASSERT_NE(canonical, nullptr);
    const std::string base = canonical;
    free(canonical);
    const std::string real = base + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((real + "/sub").c_str(), 0700), 0);
    ::close(::open((real + "/sub/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // The targets are relative and so are read from the directory that holds the link: chain goes
    // through link to real/sub. The two loop links point at each other and can never be resolved.
    const std::vector<std::pair<std::string, std::string>> links{
        {"link", "real"}, {"chain", "link/sub"}, {"up", "real/sub/../sub"}, {"dangling", "nowhere"},
        {"loop-a", "loop-b"}, {"loop-b", "loop-a"}};
    for (const auto& [name, target] : links) ASSERT_EQ(symlink(target.c_str(), (base + "/" + name).c_str()), 0);
    const struct {
        std::string path;
        std::string resolved;
    } cases[] = {
        {"/", "/"},
        {real, real},
        {base + "/link", real},
        {base + "/link/", real},
        {base + "/link/sub/file", real + "/sub/file"},
        {base + "/chain", real + "/sub"},
        {base + "/up/file", real + "/sub/file"},
        {base + "/link/missing/more", real + "/missing/more"},
        {base + "/dangling", base + "/dangling"},
        {base + "/dangling/x", base + "/dangling/x"},
        {base + "/loop-a/x", base + "/loop-a/x"},
        {real + "/sub/file/", real + "/sub/file"},
        {real + "/sub/../sub/./file", real + "/sub/file"},
        {base + "/link/sub/../../link", real},
    };
    // A dangling or looping link keeps its own name in the result, so "dangling/x" does not become
    // "nowhere/x". In the last case each ".." acts on the resolved path: link/sub is real/sub, two
    // steps up is the base, and link leads to real again.
    for (const auto& c : cases) EXPECT_EQ(resolvedFilePath(c.path), c.resolved) << c.path;
}

// The path a configuration file is opened by reaches the very file its normalised path names,
// whether it is the path as written or the normalised one.
TEST(Paths, TheConfigurationPathToOpenReachesTheFileTheNormalisedPathNames) {
    testing::TemporaryDirectory directory;
    const std::string base = directory.path();
    const std::string real = base + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((real + "/sub").c_str(), 0700), 0);
    for (const char* name : {"/config.json", "/sub/config.json"}) {
        ::close(::open((real + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    const std::vector<std::pair<std::string, std::string>> links{
        {"link", "real"}, {"up", "real/sub/.."}, {"file", "real/config.json"}, {"dangling", "nowhere"}};
    for (const auto& [name, target] : links) ASSERT_EQ(symlink(target.c_str(), (base + "/" + name).c_str()), 0);
    // Where a path leads: the file's device and inode, or the error opening it met.
    const auto reached = [](const std::string& path) {
        struct stat status {};
        // Failures compare too: two paths that lead nowhere are equal when stat gives the same
        // errno for both, as {0, ENOENT} for a missing file.
        if (::stat(path.c_str(), &status) != 0) return std::make_pair(std::uint64_t{0}, static_cast<std::uint64_t>(errno));
        return std::make_pair(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
    };
    const std::string paths[] = {
        real + "/config.json",
        base + "/link/config.json",
        base + "/link/sub/config.json",
        base + "/file",
        base + "/up/config.json",
        base + "/up/sub/../config.json",
        base + "/link/./config.json",
        base + "//link/config.json",
        base + "/link/sub/../config.json",
        base + "/file/",
        "  " + base + "/link/config.json \n",
        base + "/dangling",
        base + "/link/missing.json",
    };
    for (const std::string& path : paths) {
        EXPECT_EQ(reached(configPathToOpen(path)), reached(normalizedConfigPath(path))) << path;
    }
    // Reaching the same file is not enough here: the plain path must come back with its link still
    // in place, while the one with ".." comes back normalised.
    EXPECT_EQ(configPathToOpen(base + "/link/config.json"), base + "/link/config.json");
    EXPECT_EQ(configPathToOpen(base + "/link/sub/../config.json"), real + "/config.json");
}

TEST(Paths, ExecutableBasenameIsTheLastComponentLowerCased) {
    // Spaces inside the last component are kept, and a trailing slash does not make the name
    // empty.
    EXPECT_EQ(executableBasename("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"), "google chrome");
    EXPECT_EQ(executableBasename("/usr/bin/Chromium/"), "chromium");
    EXPECT_EQ(executableBasename("Node"), "node");
    EXPECT_EQ(executableBasename(""), "");
}

TEST(MachineMetadata, OnlyAnObjectFromASmallRegularFile) {
    testing::TemporaryDirectory directory;
    testing::writeTextFile(directory.file("ok.json"), R"({"base_url":"https://core.example"})");
    testing::writeTextFile(directory.file("array.json"), "[1,2]");
    testing::writeTextFile(directory.file("broken.json"), "{");
    testing::writeTextFile(directory.file("dup.json"), R"({"a":1,"a":2})");
    // Well-formed JSON that is too long by the 8 bytes around the value, so its size is the reason
    // for refusal.
    testing::writeTextFile(directory.file("big.json"), "{\"a\":\"" + std::string(kMachineMetadataMaximumBytes, 'x') + "\"}");
    // A blocking open for reading would wait for a writer that never comes, so the loader has to
    // give up on a FIFO without waiting.
    mkfifo(directory.file("fifo").c_str(), 0600);
    EXPECT_EQ(loadMachineMetadata(directory.file("ok.json")), (Json{{"base_url", "https://core.example"}}));
    for (const char* name : {"array.json", "broken.json", "dup.json", "big.json", "missing.json", "fifo"}) {
        EXPECT_EQ(loadMachineMetadata(directory.file(name)), std::nullopt) << name;
    }
}

TEST(WriteJSONDictionary, WritesEveryByteAndAClosedPipeEndsQuietly) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Larger than a pipe buffer: the writer must continue short writes while the reader drains.
    Json big = {{"v", std::string(200000, 'a')}, {"u", "a/b"}};
    std::string received;
    std::thread reader([&] {
        char buffer[8192];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    });
    writeJSONDictionary(big, fds[1]);
    // The reader's loop ends at end of file, which comes once the write end is closed. Joining
    // before this close would wait forever.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received, sortedKeysJSONText(big) + "\n");

    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // By default SIGPIPE would end the test process at the next write, before EPIPE could be
    // returned.
    signal(SIGPIPE, SIG_IGN);
    writeJSONDictionary(Json{{"a", 1}}, fds[1]);  // EPIPE: returns, the process lives on
    close(fds[1]);

    ASSERT_EQ(pipe(fds), 0);
    // NaN cannot be encoded, so a fixed refusal is written in its place and the other side still
    // gets one complete JSON line. It is short enough to sit in the pipe until the read below, so
    // no reader thread is needed.
    writeJSONDictionary(Json{{"x", std::nan("")}}, fds[1]);
    close(fds[1]);
    char buffer[256] = {};
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "{\"authorized\":false,\"error\":\"failed to encode response\"}\n");
}

}  // namespace
}  // namespace corvane
