/*
 * Checks two functions over an exact-use payload: the projection of its destination keys, and the
 * resolution of the in-app browser's controller endpoint from a port file in a profile directory.
 * The fixture makes that profile in a private home, tests put content or another kind of file
 * under the port file's name, and resolve() turns the outcome into text, empty on success and
 * otherwise the error's domain and code. Wrong payloads and malformed content give
 * CorvaneExactUseDestination#1, while failures to read the file give NSCocoaErrorDomain codes, so
 * the expected text also tells which stage refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "actuator/exact_use/execution_destination.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/paths/paths.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

TEST(ExecutionDestination, ProjectsExactlyTheDestinationKeysThatHoldAValue) {
    Json payload = Json::object();
    // Each destination key holds its own name, so a projection that swapped two values would show
    // in "of".
    for (std::string_view key : corvaneExactUseDestinationKeys) payload[std::string(key)] = Json{{"of", key}};
    payload["request_id"] = "req_1";
    payload["exact_use_proof"] = Json::object();
    Json projection = corvaneExactUseExecutionDestination(payload);
    // The count pins the key list itself: a destination key added or removed changes what the
    // proof hashes and has to be changed here too.
    EXPECT_EQ(projection.size(), 24U);
    EXPECT_FALSE(projection.contains("request_id"));
    EXPECT_EQ(projection["browser_controller_destination"], (Json{{"of", "browser_controller_destination"}}));

    // Only null counts as holding no value. Empty text, an empty object and false stay in the
    // projection, and text keeps its outer spaces.
    payload["title"] = nullptr;
    payload["kind"] = "";
    payload["safe_metadata"] = Json::object();
    payload["writeback_plan"] = false;
    payload["command"] = "  spaced  ";
    projection = corvaneExactUseExecutionDestination(payload);
    EXPECT_FALSE(projection.contains("title"));
    EXPECT_EQ(projection["kind"], "");
    EXPECT_EQ(projection["safe_metadata"], Json::object());
    EXPECT_EQ(projection["writeback_plan"], false);
    EXPECT_EQ(projection["command"], "  spaced  ");

    // The projection, like the proof that hashes it, does not see the order the payload was built in.
    Json reordered = Json::parse(R"({"slot_id":"s","command":["a","b"],"destination_context":{"b":1,"a":2}})");
    // Both the outer and the nested keys come in another order here, and "x" is no destination
    // key, so equal canonical text needs the filter as well as the sorting.
    Json original = Json::parse(R"({"destination_context":{"a":2,"b":1},"command":["a","b"],"slot_id":"s","x":1})");
    EXPECT_EQ(useCanonical(corvaneExactUseExecutionDestination(reordered)),
              useCanonical(corvaneExactUseExecutionDestination(original)));
}

// A private home whose controller profile holds a port file the test writes.
class ControllerDestination : public ::testing::Test {
protected:
    void SetUp() override { paths::ensureDirectory(profile(), 0700); }
    std::string profile() const { return home.applicationSupport() + "/DevTools Chrome Profile"; }
    std::string portFile() const { return profile() + "/DevToolsActivePort"; }
    void writePortFile(const std::string& content) const { testing::writeTextFile(portFile(), content); }
    // Both defaults are the accepted values, so a test breaks one condition by passing one
    // argument.
    static Json inAppPayload(const std::string& driver = "codex_in_app_browser",
                             const std::string& capability = "codex_in_app_browser") {
        return Json{{"expected_context", Json{{"driver", driver}}},
                    {"target_metadata", Json{{"browser_actuator_capability", capability}}}};
    }
    // Returns the error text, or "" when nothing was thrown. The result is assigned only after the
    // resolver has returned, so a refusal leaves *result as it was.
    std::string resolve(Json* result = nullptr, const Json& payload = inAppPayload()) const {
        return thrownError([&] {
            Json destination = corvaneResolvedBrowserControllerDestination(payload);
            if (result != nullptr) *result = destination;
        });
    }

    testing::TemporaryHome home;
};

TEST_F(ControllerDestination, DescribesTheEndpointAndTheProfileItWasFoundIn) {
    writePortFile("9222\n/devtools/browser/3f1c-77\n");
    Json destination;
    ASSERT_EQ(resolve(&destination), "");
    std::string profilePath = profile();
    // The id is the first 16 hex characters of the path's SHA-256. It depends on the path alone,
    // which is why the rewritten port file below leaves it unchanged.
    EXPECT_EQ(destination, (Json{{"controller_profile",
                                  Json{{"kind", "chrome_devtools_mcp"},
                                       {"profile_id", sha256Hex(std::string_view(profilePath)).substr(0, 16)},
                                       {"profile_path", profilePath}}},
                                 {"resolved_cdp_endpoint",
                                  Json{{"scheme", "http"},
                                       {"host", "127.0.0.1"},
                                       {"port", 9222},
                                       {"browser_websocket_path", "/devtools/browser/3f1c-77"},
                                       {"url", "http://127.0.0.1:9222"}}}}));
    // Json compares an integer and a floating-point number by value, so the comparison above would
    // also accept 9222.0; this pins the stored type.
    EXPECT_TRUE(destination["resolved_cdp_endpoint"]["port"].is_number_integer());

    // Another user's home is another profile; the same home keeps its id across browser restarts.
    writePortFile("9333\n/devtools/browser/other\n");
    Json restarted;
    ASSERT_EQ(resolve(&restarted), "");
    EXPECT_EQ(restarted["controller_profile"], destination["controller_profile"]);
    EXPECT_EQ(restarted["resolved_cdp_endpoint"]["port"], 9333);
    // The resolver takes no path and finds the home itself, so the newer home is the one it reads
    // from here on.
    testing::TemporaryHome otherHome;
    paths::ensureDirectory(otherHome.applicationSupport() + "/DevTools Chrome Profile", 0700);
    testing::writeTextFile(otherHome.applicationSupport() + "/DevTools Chrome Profile/DevToolsActivePort",
                           "9222\n/devtools/browser/x\n");
    Json other = corvaneResolvedBrowserControllerDestination(inAppPayload());
    EXPECT_NE(other["controller_profile"]["profile_id"], destination["controller_profile"]["profile_id"]);
}

TEST_F(ControllerDestination, OnlyTheInAppBrowserDriverAndCapabilityHaveAControllerEndpoint) {
    writePortFile("9222\n/devtools/browser/x\n");
    // Driver and capability are compared after trimming, but with case kept, as the first refused
    // entry shows.
    EXPECT_EQ(resolve(nullptr, inAppPayload("  codex_in_app_browser\n", " codex_in_app_browser ")), "");
    const std::vector<std::pair<const char*, Json>> refused{
        {"driver in other case", inAppPayload("Codex_in_app_browser")},
        {"capability of the extension", inAppPayload("codex_in_app_browser", "chrome_extension")},
        {"no expected context", Json{{"target_metadata", inAppPayload()["target_metadata"]}}},
        {"no target metadata", Json{{"expected_context", inAppPayload()["expected_context"]}}},
        {"expected context a text", Json{{"expected_context", "codex_in_app_browser"},
                                         {"target_metadata", inAppPayload()["target_metadata"]}}},
    };
    // The port file is valid throughout, so the payload alone causes these refusals.
    for (const auto& [name, payload] : refused) {
        EXPECT_EQ(resolve(nullptr, payload), "CorvaneExactUseDestination#1") << name;
    }
}

TEST_F(ControllerDestination, ReadsThePortFileAsTheBrowserWritesIt) {
    struct Case {
        const char* name;
        std::string content;
        std::int64_t port;  // 0: refused with the destination error
        std::string path = "/devtools/browser/id";
    };
    // The text is split at each of these break kinds and empty lines drop out; exactly two lines
    // must remain. The first is a decimal port from 1 to 65535, with leading zeros and a plus sign
    // allowed, so "00922" gives 922. It is not trimmed, so " 9222" is refused. The second is a
    // path under /devtools/browser/, kept with its trailing blanks.
    const std::vector<Case> cases{
        {"line feed", "9222\n/devtools/browser/id\n", 9222},
        {"no final break", "9222\n/devtools/browser/id", 9222},
        {"CR LF", "9222\r\n/devtools/browser/id\r\n", 9222},
        {"carriage return", "9222\r/devtools/browser/id\r", 9222},
        {"vertical tab", "9222\v/devtools/browser/id", 9222},
        {"form feed", "9222\f/devtools/browser/id", 9222},
        {"next line", "9222\u0085/devtools/browser/id", 9222},
        {"line separator", "9222\u2028/devtools/browser/id", 9222},
        {"paragraph separator", "9222\u2029/devtools/browser/id", 9222},
        {"blank lines", "\n\n9222\n\r\n\n/devtools/browser/id\n\n", 9222},
        {"leading zeros", "00922\n/devtools/browser/id\n", 922},
        {"plus sign", "+443\n/devtools/browser/id\n", 443},
        {"lowest port", "1\n/devtools/browser/id\n", 1},
        {"highest port", "65535\n/devtools/browser/id\n", 65535},
        {"path kept as it stands", "9222\n/devtools/browser/id \t\n", 9222, "/devtools/browser/id \t"},
        {"port 0", "0\n/devtools/browser/id\n", 0},
        {"port 65536", "65536\n/devtools/browser/id\n", 0},
        {"negative port", "-1\n/devtools/browser/id\n", 0},
        {"port beyond 64 bits", "99999999999999999999\n/devtools/browser/id\n", 0},
        {"space before the port", " 9222\n/devtools/browser/id\n", 0},
        {"space after the port", "9222 \n/devtools/browser/id\n", 0},
        {"sign alone", "+\n/devtools/browser/id\n", 0},
        {"hexadecimal port", "0x2406\n/devtools/browser/id\n", 0},
        {"a page path", "9222\n/devtools/page/id\n", 0},
        {"missing path line", "9222\n", 0},
        {"a third line", "9222\n/devtools/browser/id\nextra\n", 0},
        {"empty file", "", 0},
        {"break kinds only", "\r\n\v\f\u2028", 0},
    };
    for (const Case& c : cases) {
        writePortFile(c.content);
        Json destination;
        std::string error = resolve(&destination);
        if (c.port == 0) {
            EXPECT_EQ(error, "CorvaneExactUseDestination#1") << c.name;
            // Nothing was assigned to destination on a refusal, so the endpoint checks below must
            // not run.
            continue;
        }
        ASSERT_EQ(error, "") << c.name;
        const Json& endpoint = destination["resolved_cdp_endpoint"];
        EXPECT_EQ(endpoint["port"], c.port) << c.name;
        EXPECT_EQ(endpoint["url"], "http://127.0.0.1:" + std::to_string(c.port)) << c.name;
        EXPECT_EQ(endpoint["browser_websocket_path"], c.path) << c.name;
    }
}

// Whatever sits under the port file's name, the actuator neither follows it, nor blocks on it, nor
// reads more than a port file can hold.
TEST_F(ControllerDestination, RefusesWhatIsNotASmallRegularFileWithoutFollowingOrBlocking) {
    // This has to come before anything is put under the name: an absent file has its own code,
    // apart from the one shared by the wrong kinds of file.
    EXPECT_EQ(resolve(), "NSCocoaErrorDomain#260") << "no file";

    // The link's target is a valid port file, so only the link itself can be the reason to refuse.
    std::string target = home.path() + "/real-port-file";
    testing::writeTextFile(target, "9222\n/devtools/browser/id\n");
    ASSERT_EQ(symlink(target.c_str(), portFile().c_str()), 0);
    EXPECT_EQ(resolve(), "NSCocoaErrorDomain#256") << "a link to a valid file";
    // Each object is removed before the next step, because mkfifo and mkdir fail on a name that
    // exists.
    unlink(portFile().c_str());

    // A plain blocking open of a FIFO for reading waits for a writer, so such a read would hang
    // here instead of failing.
    ASSERT_EQ(mkfifo(portFile().c_str(), 0600), 0);
    EXPECT_EQ(resolve(), "NSCocoaErrorDomain#256") << "a FIFO nobody writes";
    unlink(portFile().c_str());

    ASSERT_EQ(mkdir(portFile().c_str(), 0700), 0);
    EXPECT_EQ(resolve(), "NSCocoaErrorDomain#256") << "a directory";
    rmdir(portFile().c_str());

    std::string valid = "9222\n/devtools/browser/";
    // The prefix is 23 bytes long, so the padding of limit minus 23 brings the file to exactly the
    // limit. It has no final break, which the parser accepts.
    writePortFile(valid + std::string(kDevToolsActivePortMaximumBytes - valid.size(), 'p'));
    EXPECT_EQ(resolve(), "") << "exactly the limit";
    writePortFile(valid + std::string(kDevToolsActivePortMaximumBytes + 1 - valid.size(), 'p'));
    EXPECT_EQ(resolve(), "NSCocoaErrorDomain#256") << "one byte over the limit";

    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The lines are otherwise well formed,
    // so the encoding alone is refused, with a code of its own.
    writePortFile("9222\n/devtools/browser/\xff\xfe\n");
    EXPECT_EQ(resolve(), "NSCocoaErrorDomain#261") << "not UTF-8";

    // Root reads a file whatever its mode bits say, so the case proves something only for other
    // users.
    if (geteuid() != 0) {
        writePortFile("9222\n/devtools/browser/id\n");
        ASSERT_EQ(chmod(portFile().c_str(), 0), 0);
        EXPECT_EQ(resolve(), "NSCocoaErrorDomain#257") << "unreadable";
    }
}

}  // namespace
}  // namespace corvane
