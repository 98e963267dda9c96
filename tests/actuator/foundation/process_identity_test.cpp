/*
 * Checks how a raw argument area is parsed, how a running child is read back, how its arguments
 * are digested and which names count as Corvane. The parser cases are assembled byte by byte by
 * two small builders, so malformed areas need no real process. The child case goes through the
 * live path instead and polls until the snapshot settles.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/spawned_process.hpp"

namespace corvane {
namespace {

// An argument area: count (little-endian), executable path, NUL, padding, then the raw tail.
Bytes area(std::int32_t count, const std::string& executable, std::size_t padding, const std::string& tail) {
    Bytes bytes(4);
    // Least significant byte first, by way of unsigned: 1025 (0x401) becomes 01 04 00 00, and -1
    // becomes four 0xff bytes.
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(count) >> (8 * i));
    bytes.insert(bytes.end(), executable.begin(), executable.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), padding, 0);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

std::string nulTerminated(const std::vector<std::string>& strings) {
    std::string out;
    for (const std::string& s : strings) {
        out += s;
        out.push_back('\0');
    }
    return out;
}

TEST(ArgumentArea, ParsesWholeVectorsOrNothing) {
    using Strings = std::vector<std::string>;
    std::vector<std::string> many;
    for (int i = 0; i < 1024; ++i) many.push_back("arg" + std::to_string(i));
    struct Case {
        const char* name;
        Bytes bytes;
        Strings expected;
    };
    // A refused area gives an empty vector, not the arguments read so far. The area for 1025
    // really holds 1025 strings, so its count is what refuses it, while 1024 is still accepted.
    // The count also ends the reading: with 2, the strings from HOME onwards are left out.
    const Case cases[] = {
        {"four bytes", Bytes{1, 0, 0, 0}, {}},
        {"count 0", area(0, "/bin/x", 0, nulTerminated({"x"})), {}},
        {"count 1025", area(1025, "/bin/x", 0, nulTerminated(many) + nulTerminated({"y"})), {}},
        {"count 1024", area(1024, "/bin/x", 0, nulTerminated(many)), many},
        {"negative count", area(-1, "/bin/x", 0, nulTerminated({"x"})), {}},
        {"path without NUL", Bytes{1, 0, 0, 0, '/', 'x'}, {}},
        {"empty argv0", area(2, "/bin/x", 0, nulTerminated({"", "a"})), {}},
        {"empty second argument kept", area(2, "/bin/x", 0, nulTerminated({"x", ""})), Strings{"x", ""}},
        {"last NUL missing", area(2, "/bin/x", 0, std::string("x\0a", 3)), {}},
        {"invalid UTF-8", area(2, "/bin/x", 0, nulTerminated({"x", "\xff"})), {}},
        {"padding and environment", area(2, "/bin/x", 7, nulTerminated({"x", "y", "HOME=/h", "PATH=/p"})), Strings{"x", "y"}},
        {"non-ASCII", area(1, "/bin/x", 1, nulTerminated({"ünï"})), Strings{"ünï"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseProcessArgumentVector(c.bytes), c.expected) << c.name;
}

TEST(ProcessIdentity, ReadsAChildExactly) {
    const std::vector<std::string> argv{"h", "a", "", "b"};
    testing::SpawnedProcess child(CORVANE_TEST_IDLE_PATH, argv);
    // The child may still be between fork and exec: wait until its executable is the idle program.
    std::string expectedPath = resolvedFilePath(CORVANE_TEST_IDLE_PATH);
    ProcessSnapshot snapshot;
    // The lambda assigns the outer snapshot, so the checks below see the last reading even if the
    // wait runs out.
    testing::eventually([&] {
        snapshot = processSnapshot(child.pid());
        return snapshot.path == expectedPath && snapshot.arguments == argv;
    });
    EXPECT_EQ(snapshot.path, expectedPath);
    EXPECT_EQ(snapshot.parentPid, getpid());
    EXPECT_EQ(snapshot.arguments, argv);
    // One NUL stands between arguments and none after the last, so h, a, an empty string and b
    // make six bytes.
    EXPECT_EQ(processArgumentDigest(snapshot.arguments), sha256Hex(std::string_view("h\0a\0\0b", 6)));

    pid_t gone = child.pid();
    child.finish();
    // For a process that is gone the same call gives empty fields and no parent, not an exception.
    ProcessSnapshot after = processSnapshot(gone);
    EXPECT_EQ(after.path, "");
    EXPECT_EQ(after.parentPid, std::nullopt);
    EXPECT_TRUE(after.arguments.empty());
    EXPECT_EQ(processPath(-1), "");
}

TEST(ProcessIdentity, ArgumentDigest) {
    EXPECT_EQ(processArgumentDigest({"a", "b"}), sha256Hex(std::string_view("a\0b", 3)));
    EXPECT_EQ(processArgumentDigest({}), sha256Hex(Bytes{}));
    // A single empty argument adds no separator, so it has the same digest as an empty list.
    EXPECT_EQ(processArgumentDigest({""}), sha256Hex(Bytes{}));
}

TEST(ProcessIdentity, LooksLikeCorvaneByNamesOnly) {
    struct Case {
        std::string path;
        std::vector<std::string> arguments;
        bool expected;
    };
    // Case is ignored, and a script path or a module name after -m can match as well as the
    // executable. A longer name that merely starts with corvane does not match, nor does a
    // directory of that name.
    const Case cases[] = {
        {"/usr/local/bin/CORVANE", {}, true},
        {"/usr/bin/node", {"node", "/opt/tools/Corvane"}, true},
        {"/usr/bin/python3", {"python3", "-m", "Corvane_Requester.Local_Requester"}, true},
        {"/usr/bin/python3", {"python3", "-m", "brindell_core.LOCAL_requester.main"}, true},
        {"/opt/corvane-requester-actuator", {"corvane-requester-actuator"}, false},
        {"/usr/bin/node", {"node", "/opt/corvane/tool.js"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(looksLikeCorvaneProcess(c.path, c.arguments), c.expected) << c.path;
}

}  // namespace
}  // namespace corvane
