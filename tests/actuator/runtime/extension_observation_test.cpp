/*
 * Checks how facts about a running browser become an observation of its extension, or a refusal
 * with a named reason. The first tests cover the building blocks: deriving an extension ID from a
 * path, reading one switch's value, and spotting signs of a debugging controller in the arguments.
 * The later ones put these together through a set of facts that starts out valid, is changed by a
 * test, and is then validated as a whole. Refusals are compared by their exact reason string, and
 * an empty string stands for no refusal.
 */
#include <gtest/gtest.h>

#include "actuator/runtime/extension_observation.hpp"
#include "platform/clock/clock.hpp"
#include "tests/actuator/runtime/staged_extension.hpp"

namespace corvane {
namespace {

using testing::admissionRefusal;
using testing::currentOwner;
using testing::StagedExtension;
using Arguments = std::vector<std::string>;

// The expected IDs come from stored vectors, so a mistake in the derivation cannot repeat itself
// in the expectation.
TEST(ExtensionID, MatchesTheIndependentComputation) {
    Json vectors = testing::extensionArtifactVectors();
    // Without this an empty vector list would let the loop, and so the test, pass with nothing
    // compared.
    ASSERT_FALSE(vectors["extension_ids"].empty());
    for (const Json& vector : vectors["extension_ids"]) {
        std::string id = requesterChromiumExtensionID(vector["path"]);
        EXPECT_EQ(id, vector["id"]);
        // Chromium IDs write hexadecimal digits as the letters a to p, so a digit or a later
        // letter means the mapping was skipped.
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnop"), std::string::npos);
    }
    // The ID depends on the exact text of the path. A trailing slash is therefore refused instead
    // of being trimmed, as it would otherwise name the same directory under another ID.
    EXPECT_EQ(admissionRefusal([] { requesterChromiumExtensionID("/a/b/"); }), "path_not_canonical");
}

// One and two dashes name the same switch, so "--load-extension=/x" followed by
// "-load-extension=/y" counts as a repeat. A bare switch outranks a repeat: two valued copies and
// then a bare one give "browser_argument_valueless". An empty value is a value and differs from an
// absent switch. Names must match exactly, including case and number of dashes.
TEST(ChromeSwitches, ValuesInEitherSpelling) {
    struct Case {
        Arguments arguments;
        std::optional<std::string> value;
        const char* reason;
    };
    const Case cases[] = {
        {{}, std::nullopt, ""},
        {{"/opt/chrome", "--load-extension=/x"}, "/x", ""},
        {{"-load-extension=/x"}, "/x", ""},
        {{"--load-extension="}, "", ""},
        {{"--load-extension"}, std::nullopt, "browser_argument_valueless"},
        {{"-load-extension"}, std::nullopt, "browser_argument_valueless"},
        {{"--load-extension=/x", "--load-extension=/x"}, std::nullopt, "browser_argument_repeated"},
        {{"--load-extension=/x", "-load-extension=/y"}, std::nullopt, "browser_argument_repeated"},
        {{"--load-extension=/x", "--load-extension=/y", "--load-extension"}, std::nullopt, "browser_argument_valueless"},
        {{"--load-extensions=/x", "---load-extension=/x", "load-extension=/x", "--Load-Extension=/x"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        // The assignment happens inside the callable, so a refusal leaves this empty. That is why
        // the refused rows expect no value.
        std::optional<std::string> value;
        EXPECT_EQ(admissionRefusal([&] { value = requesterChromeArgumentValue(c.arguments, "load-extension"); }),
                  c.reason)
            << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(value, c.value) << ::testing::PrintToString(c.arguments);
    }
}

// The pipe switch counts with or without a value, while port and address count once an equals sign
// follows, even if nothing comes after it. Longer names such as "--remote-debugging-ports=1" do
// not match, and neither does the same text inside the value of another switch.
TEST(ChromeSwitches, ControllerEvidence) {
    struct Case {
        std::string argument;
        bool evidence;
    };
    const Case cases[] = {
        {"--remote-debugging-pipe", true},
        {"-remote-debugging-pipe", true},
        {"--remote-debugging-pipe=cbor", true},
        {"--remote-debugging-port=9222", true},
        {"-remote-debugging-port=9222", true},
        {"--remote-debugging-port=", true},
        {"--remote-debugging-address=127.0.0.1", true},
        {"-remote-debugging-address=0.0.0.0", true},
        {"--remote-debugging-port", false},
        {"--remote-debugging-address", false},
        {"--remote-debugging-ports=1", false},
        {"--remote-debugging-pipes", false},
        {"remote-debugging-port=9222", false},
        {"--user-data-dir=/remote-debugging-port=1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requesterBrowserArgumentsContainControllerEvidence({"/opt/chrome", c.argument}), c.evidence)
            << c.argument;
    }
    // An empty argument list, without even a program name, is accepted as input and holds no
    // evidence.
    EXPECT_FALSE(requesterBrowserArgumentsContainControllerEvidence({}));
}

// The facts of a browser that runs the staged extension, which each case then spoils.
struct BrowserFacts {
    // Must stay the first member: members are initialized in declaration order, and the origin
    // below reads the staged root.
    StagedExtension staged;
    // The closing slash is part of the expected origin; a case below removes it and is refused.
    std::string origin = "chrome-extension://" + requesterChromiumExtensionID(staged.root) + "/";
    std::string identifier = "com.google.Chrome";
    Arguments arguments{"/opt/google/chrome/chrome"};
    std::string executable = "/opt/google/chrome/chrome";
    // 64 characters is the length of a SHA-256 digest in hexadecimal. The case that drops one
    // character relies on this being exact.
    std::string executableSHA256 = std::string(64, 'a');
    // Read after the tree has been staged, so the tree is not newer than the browser's start.
    // Moving this member above the staged extension would break that order.
    std::int64_t start = currentClock().wallNanoseconds();

    // Reads the members as they stand at the call, so a change made beforehand takes effect. The
    // staged root fills two path parameters, which means that no case here lets those two differ.
    RequesterBrowserExtensionObservation validate() const {
        return requesterValidateBrowserExtensionObservation(origin, identifier, arguments, executable,
                                                           executableSHA256, staged.root, staged.root, staged.anchor,
                                                           staged.manifest, staged.digest, currentOwner(), start);
    }
    // Adds the three switches that a controlled browser has to carry, with both extension switches
    // naming the staged root. The profile switch is left out for an empty name, because an empty
    // profile directory is itself refused.
    void pinController(const std::string& profile = "") {
        arguments.push_back("--load-extension=" + staged.root);
        arguments.push_back("--disable-extensions-except=" + staged.root);
        arguments.push_back("--user-data-dir=" + staged.directory.file("DevTools Chrome Profile"));
        if (!profile.empty()) arguments.push_back("--profile-directory=" + profile);
    }
};

// Two separate facts make the authority "controller": the Chrome for Testing identifier, or
// debugging evidence in the arguments. Either one then needs the pinned switches.
TEST(BrowserObservation, AuthorityKinds) {
    BrowserFacts normal;
    normal.arguments.push_back("--user-data-dir=/home/u/.config/google-chrome");
    normal.arguments.push_back("--profile-directory=Profile 1");
    normal.arguments.push_back("--remote-debugging-port");  // bare: no DevTools channel
    RequesterBrowserExtensionObservation seen = normal.validate();
    EXPECT_EQ(seen.authorityKind, "normal_chrome");
    // Both directories were given on the command line but are not reported for a normal browser.
    EXPECT_EQ(seen.userDataDirectory, std::nullopt);
    EXPECT_EQ(seen.profileDirectory, std::nullopt);
    // Serializing the observed artifact again must reproduce the staged manifest exactly, so a
    // lost or altered field shows up here.
    EXPECT_EQ(canonicalJSONData(seen.artifact), normal.staged.manifest);

    BrowserFacts forTesting;
    // No debugging switch is added, so the identifier alone decides the kind.
    forTesting.identifier = "com.google.Chrome.forTesting";
    forTesting.pinController();
    seen = forTesting.validate();
    EXPECT_EQ(seen.authorityKind, "controller");
    EXPECT_EQ(seen.userDataDirectory, forTesting.staged.directory.file("DevTools Chrome Profile"));
    EXPECT_EQ(seen.profileDirectory, std::nullopt);

    BrowserFacts devtools;
    // Here the identifier stays that of ordinary Chrome, and the one-dash port switch alone brings
    // about the controller kind.
    devtools.arguments.push_back("-remote-debugging-port=9222");
    devtools.pinController("Default");
    seen = devtools.validate();
    EXPECT_EQ(seen.authorityKind, "controller");
    EXPECT_EQ(seen.profileDirectory, "Default");
}

// A case starts from facts that would validate and spoils them in one respect, so the reason can
// be traced to that change.
TEST(BrowserObservation, Refusals) {
    struct Case {
        const char* name;
        std::function<void(BrowserFacts&)> spoil;
        const char* reason;
    };
    // The reasons also fix which rule answers. A load path with a trailing slash fails as not
    // canonical before it is compared with the root, while the root followed by a comma and a
    // second path is a mismatch. A late file and a late directory have different reasons. The last
    // case moves the start back by 60'000'000'000 nanoseconds, or 60 seconds, which leaves the
    // tree newer than the browser.
    const Case cases[] = {
        {"extension id switch with a value", [](BrowserFacts& f) { f.arguments.push_back("--extension-id=x"); },
         "extension_id_argument_present"},
        {"bare extension id switch", [](BrowserFacts& f) { f.arguments.push_back("--extension-id"); },
         "browser_argument_valueless"},
        {"origin of another root",
         [](BrowserFacts& f) { f.origin = "chrome-extension://" + requesterChromiumExtensionID("/a/b") + "/"; },
         "origin_extension_id_mismatch"},
        {"origin without its slash", [](BrowserFacts& f) { f.origin.pop_back(); }, "origin_extension_id_mismatch"},
        {"load-extension with a second path",
         [](BrowserFacts& f) { f.arguments.push_back("--load-extension=" + f.staged.root + ",/tmp/other"); },
         "load_extension_path_mismatch"},
        {"load-extension of another path",
         [](BrowserFacts& f) { f.arguments.push_back("--load-extension=/home/u/evil"); },
         "load_extension_path_mismatch"},
        {"load-extension of another path, one dash",
         [](BrowserFacts& f) { f.arguments.push_back("-load-extension=/home/u/evil"); },
         "load_extension_path_mismatch"},
        {"load-extension with a trailing slash",
         [](BrowserFacts& f) { f.arguments.push_back("--load-extension=" + f.staged.root + "/"); },
         "path_not_canonical"},
        {"load-extension twice with the same value",
         [](BrowserFacts& f) {
             // Both values are correct, so it is the repetition that gets refused.
             f.arguments.push_back("--load-extension=" + f.staged.root);
             f.arguments.push_back("--load-extension=" + f.staged.root);
         },
         "browser_argument_repeated"},
        {"disable-extensions-except of another path",
         [](BrowserFacts& f) { f.arguments.push_back("--disable-extensions-except=/home/u/evil"); },
         "disable_except_path_mismatch"},
        {"disable-extensions-except with a list",
         [](BrowserFacts& f) { f.arguments.push_back("--disable-extensions-except=" + f.staged.root + ",/x"); },
         "disable_except_path_mismatch"},
        {"relative user-data-dir", [](BrowserFacts& f) { f.arguments.push_back("--user-data-dir=profile"); },
         "path_not_canonical"},
        {"profile directory with a slash", [](BrowserFacts& f) { f.arguments.push_back("--profile-directory=a/b"); },
         "profile_directory_invalid"},
        {"profile directory ..", [](BrowserFacts& f) { f.arguments.push_back("--profile-directory=.."); },
         "profile_directory_invalid"},
        {"profile directory .", [](BrowserFacts& f) { f.arguments.push_back("--profile-directory=."); },
         "profile_directory_invalid"},
        {"empty profile directory", [](BrowserFacts& f) { f.arguments.push_back("--profile-directory="); },
         "profile_directory_invalid"},
        {"Chrome for Testing without user-data-dir",
         [](BrowserFacts& f) {
             // Two of the three pinned switches are present and correct; the absent user data
             // directory is enough to make the scope incomplete.
             f.identifier = "com.google.Chrome.forTesting";
             f.arguments.push_back("--load-extension=" + f.staged.root);
             f.arguments.push_back("--disable-extensions-except=" + f.staged.root);
         },
         "controller_scope_incomplete"},
        {"DevTools port without pinned switches",
         [](BrowserFacts& f) { f.arguments.push_back("--remote-debugging-port=9222"); }, "controller_scope_incomplete"},
        {"DevTools port in one-dash form without pinned switches",
         [](BrowserFacts& f) { f.arguments.push_back("-remote-debugging-port=9222"); }, "controller_scope_incomplete"},
        {"DevTools pipe without load-extension",
         [](BrowserFacts& f) {
             // The bare pipe switch counts as evidence, so the absent load switch matters here
             // although a normal browser may omit it.
             f.arguments.push_back("--remote-debugging-pipe");
             f.arguments.push_back("--disable-extensions-except=" + f.staged.root);
             f.arguments.push_back("--user-data-dir=/home/u/p");
         },
         "controller_scope_incomplete"},
        {"relative executable path", [](BrowserFacts& f) { f.executable = "chrome"; }, "path_not_canonical"},
        {"short executable digest", [](BrowserFacts& f) { f.executableSHA256.pop_back(); },
         "browser_executable_scope_invalid"},
        {"a tree file touched after the browser started",
         [](BrowserFacts& f) { testing::setFutureModificationTime(f.staged.root + "/background.js"); },
         "file_newer_than_cutoff"},
        {"a tree directory touched after the browser started",
         [](BrowserFacts& f) { testing::setFutureModificationTime(f.staged.root + "/icons"); },
         "path_ownership_or_age_rejected"},
        {"a browser started before the tree was staged", [](BrowserFacts& f) { f.start -= 60'000'000'000; },
         "path_ownership_or_age_rejected"},
    };
    for (const Case& c : cases) {
        // New facts for each case keep one spoiled value, or a touched file in the staged tree,
        // from affecting the next.
        BrowserFacts facts;
        c.spoil(facts);
        EXPECT_EQ(admissionRefusal([&] { facts.validate(); }), c.reason) << c.name;
    }
}

}  // namespace
}  // namespace corvane
