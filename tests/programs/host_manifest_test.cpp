/*
 * Runs the host manifest script as a child process in a temporary directory and judges it by its
 * exit status, its standard output and the JSON it leaves behind. The expected extension origin is
 * worked out here from the path, apart from the script, so the two derivations check each other.
 */
#include <gtest/gtest.h>

#include "platform/crypto/digest.hpp"
#include "platform/json/json.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// The id Chromium gives an unpacked extension at `path`: each half-byte of the first 16 bytes of
// the path's SHA-256, high first, as a letter from "a".
std::string unpackedExtensionID(const std::string& path) {
    std::string id;
    crypto::Sha256Digest digest = crypto::sha256(std::string_view(path));
    // Sixteen bytes give 32 letters from 'a' to 'p': a byte 0x3F adds "dp", 'a' + 3 and then 'a' +
    // 15.
    for (std::size_t i = 0; i < 16; ++i) {
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 0x0F));
    }
    return id;
}

TEST(HostManifest, NamesTheWorkerAndOnlyTheStagedExtensionsOrigin) {
    testing::TemporaryDirectory directory;
    const std::string extension = directory.file("Chrome Extension/chrome-mv3");
    const std::string hosts = directory.file("NativeMessagingHosts");
    testing::ProgramResult result = testing::runProgram(
        CORVANE_HOST_MANIFEST_SCRIPT, {"/opt/corvane/corvane-requester-browser-worker", extension, hosts});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::string path = hosts + "/com.corvane.browser_host.json";
    EXPECT_EQ(result.standardOutput, path + "\n");
    std::optional<Json> manifest = readJSON(testing::readTextFile(path));
    ASSERT_TRUE(manifest);
    // The whole object is compared, so an extra key or a second allowed origin fails as surely as
    // a wrong value.
    EXPECT_EQ(*manifest, (Json{{"name", "com.corvane.browser_host"},
                               {"description", "Corvane requester browser worker"},
                               {"path", "/opt/corvane/corvane-requester-browser-worker"},
                               {"type", "stdio"},
                               {"allowed_origins", {"chrome-extension://" + unpackedExtensionID(extension) + "/"}}}));
}

TEST(HostManifest, RefusesWorkerPathsItCannotWriteAsTheyStand) {
    testing::TemporaryDirectory directory;
    // One path is not absolute; the others hold a quote and a backslash, which a JSON string can
    // carry only escaped.
    for (const char* worker : {"relative/worker", "/opt/a\"b/worker", "/opt/a\\b/worker"}) {
        testing::ProgramResult result =
            testing::runProgram(CORVANE_HOST_MANIFEST_SCRIPT, {worker, directory.file("ext"), directory.file("hosts")});
        EXPECT_EQ(result.exitStatus, 2) << worker;
    }
}

}  // namespace
}  // namespace corvane
