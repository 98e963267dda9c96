/*
 * Starts real chains of processes and checks whether the last one is admitted as a browser's
 * worker, or with which reason it is refused. SetUp builds a state in which all facts agree: a
 * staged extension, a signed worker, a program named chromium and a measured runtime that holds
 * their digests. A test lists its links from the browser down to the worker, starts them as a
 * ProcessChain, and admit turns the result and the log into one short text. The staged tree has to
 * be finished before a browser starts, so SetUp waits for the clock before any test starts its
 * chain.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "actuator/foundation/process_identity.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/browser_worker_admission.hpp"
#include "actuator/runtime/extension_observation.hpp"
#include "tests/actuator/runtime/admission_refusal.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/file_times.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_chain.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"

namespace corvane {
namespace {

using testing::ChainLink;
using testing::ProcessChain;

constexpr const char* kWorkerIdentifier = "app.corvane.requester.browser-worker";

// A staged extension in the test's own home, a signed worker and an unsigned "chromium", with the
// measured runtime that pins that worker and the staged manifest. Each case spoils one fact.
class BrowserWorkerAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        stagedRoot = requesterStagedChromeExtensionURL();
        // mkdir makes one level at a time, so each parent comes before its child.
        for (std::string directory : {home.path() + "/.local", home.path() + "/.local/share", home.applicationSupport(),
                                      home.applicationSupport() + "/Chrome Extension"}) {
            ::mkdir(directory.c_str(), 0700);
        }
        testing::writeExtensionTree(stagedRoot, files);
        manifest = testing::makerExtensionManifest(files);
        // The same manifest bytes go to the staged tree here and into the measured runtime below.
        // A case that wants them to disagree changes the measured side.
        testing::stageExtensionManifest(stagedRoot, manifest);
        ::mkdir(profile.c_str(), 0700);

        worker = place("corvane-requester-browser-worker");
        std::string cdhash = testing::signForTest(worker, kWorkerIdentifier,
                                                  &testing::TestPki::shared().developerIdApplication());
        chromium = place("chromium");
        // Comes after the last write to the staged tree. A browser that seemed to have started
        // before that write would be refused in tests that are about something else.
        awaitStartClockPast(stagedRoot);
        measured.emplace();
        measured->browserWorkerPath = worker;
        // Hashed after signing, because signing rewrites the file; a digest taken earlier would
        // belong to other bytes.
        measured->browserWorkerSHA256 = sha256Hex(testing::readFileBytes(worker));
        measured->browserWorkerIdentifier = kWorkerIdentifier;
        measured->browserWorkerCdhash = cdhash;
        measured->extensionManifestData = manifest;
        measured->extensionManifestSHA256 = sha256Hex(manifest);
        measured->channel = "development";
    }

    // Returns the path with links resolved, because the system reports a running program by its
    // real path. On macOS, for example, /var is a link to /private/var, and the unresolved text
    // would not match.
    std::string place(const std::string& name) {
        std::string path = bin.path() + "/" + name;
        testing::placeChainLink(path);
        return resolvedFilePath(path);
    }

    // A browser only runs a tree staged before it started, and process start times tick at the
    // kernel's clock-tick resolution: waits until a process started now reads as started after
    // the last change below the staged root.
    static void awaitStartClockPast(const std::string& root) {
        // The manifest is written last when the tree is staged, so its change time stands for the
        // whole tree.
        struct stat info {};
        ASSERT_EQ(::stat((root + "/corvane-chrome-extension.json").c_str(), &info), 0);
        const std::int64_t changed = testing::nanoseconds(info.st_ctim);
        // Each try starts a new probe and reads its start time; one that cannot be read counts as
        // 0, which is not yet late enough. With ticks of 10 ms and a change at 10.004 s, a process
        // started at 10.006 s can read as 10.000 s and fails the test, while one that reads 10.010
        // s passes.
        ASSERT_TRUE(testing::eventually([&] {
            ProcessChain probe({ChainLink{std::string(CORVANE_TEST_CHAIN_LINK_PATH), {std::string(CORVANE_TEST_CHAIN_LINK_PATH)}}});
            return processStartEpochNanoseconds(probe.peer()).value_or(0) > changed;
        }));
    }

    // The extension id is worked out from the staged root, which lies in a new temporary home for
    // each test, so the origin cannot be a constant.
    std::string origin() const { return "chrome-extension://" + requesterChromiumExtensionID(stagedRoot) + "/"; }
    // These switches are the controller evidence that lets an unsigned chromium count as a
    // browser. The same program with just a user data directory is refused in
    // EachRefusalHasItsReason.
    ChainLink browserLink(std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv{chromium, "--remote-debugging-pipe", "--load-extension=" + stagedRoot,
                                      "--disable-extensions-except=" + stagedRoot, "--user-data-dir=" + profile};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return ChainLink{chromium, argv};
    }
    // The arguments follow the program path as given. An empty list starts a worker without an
    // origin, which is a refusal case of its own.
    ChainLink workerLink(std::vector<std::string> arguments) const {
        std::vector<std::string> argv{worker};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return ChainLink{worker, argv};
    }
    ChainLink workerLink() const { return workerLink({origin()}); }
    // A process that is neither browser nor worker; it puts distance between the two in the chain.
    ChainLink filler() const { return ChainLink{fillerPath, {fillerPath}}; }

    // "admitted", or the one reason code the admission logged.
    std::string admit(const ProcessChain& chain, std::optional<RequesterBrowserExtensionAdmission>* out = nullptr) {
        testing::LogCapture capture;
        // measured is read when the admission asks for it, so a change made by a test after SetUp
        // takes effect. With no value the source throws, which stands for a runtime that cannot be
        // measured.
        RequesterBrowserWorkerAdmissionSources sources{[this] {
            if (!measured) throw std::runtime_error("no runtime");
            return *measured;
        }};
        std::optional<RequesterBrowserExtensionAdmission> admission =
            requesterBrowserExtensionAdmission(processPath(chain.peer()), chain.peer(), sources);
        if (out) *out = admission;
        // An admission must leave the log empty. One that also logged gives a different text, so a
        // comparison with "admitted" fails.
        if (admission) return capture.lines().empty() ? "admitted" : "admitted with a log line";
        std::vector<std::string> lines = capture.lines();
        const std::string prefix = "stage=browser_not_admitted check=";
        // Looks at the last line, so lines logged earlier on the way to the refusal do not matter.
        if (lines.empty() || !lines.back().starts_with(prefix)) return "refused without its line";
        const std::string check = lines.back().substr(prefix.size());
        // "worker_path_not_pinned file=x" becomes "worker_path_not_pinned". When no file is named,
        // find gives npos and substr keeps the whole text.
        return check.substr(0, check.find(" file="));
    }

    testing::TemporaryHome home;
    // Must stay above profile and fillerPath: members are initialized in the order of their
    // declaration, and both of those use bin.
    testing::TemporaryDirectory bin;
    std::vector<testing::ExtensionFile> files = testing::sampleExtensionFiles();
    std::string stagedRoot;
    std::string profile = bin.path() + "/DevTools Profile";
    Bytes manifest;
    std::string worker;
    std::string chromium;
    std::string fillerPath = place("launcher");
    std::optional<RequesterMeasuredRuntime> measured;
};

TEST_F(BrowserWorkerAdmission, AChromiumWithControllerEvidenceIsAdmitted) {
    ProcessChain chain({browserLink(), workerLink()});
    std::optional<RequesterBrowserExtensionAdmission> admission;
    ASSERT_EQ(admit(chain, &admission), "admitted");
    // Link 0 is the first one listed, here the browser; the worker is the last and is the peer
    // that asks.
    EXPECT_EQ(admission->browserPID, chain.pid(0));
    EXPECT_EQ(admission->browserIdentifier, "org.chromium.Chromium");
    // An unsigned program has no team, so an admission by controller evidence carries this fixed
    // text in its place.
    EXPECT_EQ(admission->browserTeamIdentifier, "controller-profile-pinned");
    EXPECT_EQ(admission->browserExecutableRealPath, chromium);
    EXPECT_EQ(admission->browserExecutableSHA256, sha256Hex(testing::readFileBytes(chromium)));
    // A pid can be given out again after a process ends. Together with the start time it names one
    // process.
    EXPECT_EQ(admission->browserStartEpochNanoseconds, processStartEpochNanoseconds(chain.pid(0)));
    EXPECT_EQ(admission->extensionID, requesterChromiumExtensionID(stagedRoot));
    EXPECT_EQ(admission->extensionRoot, stagedRoot);
    EXPECT_EQ(admission->extensionManifestSHA256, sha256Hex(manifest));
    EXPECT_EQ(admission->receiptChannel, "development");
    EXPECT_EQ(admission->authorityKind, "controller");
    // Taken from the browser's own --user-data-dir switch. The directory name has a space in it,
    // so the value must come through whole.
    EXPECT_EQ(admission->explicitUserDataDirectory, profile);

    // Admitted again, the same peer gives the same record.
    std::optional<RequesterBrowserExtensionAdmission> again;
    ASSERT_EQ(admit(chain, &again), "admitted");
    EXPECT_EQ(again->authorizationScope(), admission->authorizationScope());
}

TEST_F(BrowserWorkerAdmission, EachRefusalHasItsReason) {
    // chain is a function, so its links are put together when the case runs and not when the table
    // is built. The cases without a spoil step carry their fault in the chain itself.
    struct Case {
        const char* name;
        std::function<std::vector<ChainLink>()> chain;
        const char* reason;
        std::function<void()> spoil = [] {};
    };
    const std::string other = place("other-program");
    std::string id = requesterChromiumExtensionID(stagedRoot);
    const Case cases[] = {
        {"a peer of another name", [&] { return std::vector{browserLink(), ChainLink{other, {other, origin()}}}; },
         "peer_not_browser_worker"},
        {"two origins", [&] { return std::vector{browserLink(), workerLink({origin(), "chrome-extension://abc/"})}; },
         "worker_origin_argument_missing"},
        {"no origin", [&] { return std::vector{browserLink(), workerLink({})}; }, "worker_origin_argument_missing"},
        {"an origin id with a hyphen",
         [&] { return std::vector{browserLink(), workerLink({"chrome-extension://" + id + "-x/"})}; },
         "worker_origin_argument_missing"},
        {"no browser among the ancestors", [&] { return std::vector{workerLink()}; }, "browser_ancestor_not_found"},
        {"a chromium without controller evidence",
         [&] { return std::vector{ChainLink{chromium, {chromium, "--user-data-dir=" + profile}}, workerLink()}; },
         "browser_ancestor_not_found"},
        {"the browser as the 9th ancestor",
         [&] {
             std::vector<ChainLink> links{browserLink()};
             // Ancestors are counted upwards from the worker: the eight fillers are numbers 1 to 8
             // and the browser is the 9th, one too far. TheEighthAncestorIsFound uses seven
             // fillers and is admitted.
             for (int i = 0; i < 8; ++i) links.push_back(filler());
             links.push_back(workerLink());
             return links;
         },
         "browser_ancestor_not_found"},
        {"a world-writable browser", [&] { return std::vector{browserLink(), workerLink()}; },
         "browser_executable_world_writable", [&] { ::chmod(chromium.c_str(), 0757); }},
        {"no runtime measured", [&] { return std::vector{browserLink(), workerLink()}; },
         "runtime_receipt_unavailable", [&] { measured.reset(); }},
        {"a worker at another path", [&] { return std::vector{browserLink(), workerLink()}; },
         "worker_path_not_pinned", [&] { measured->browserWorkerPath = other; }},
        {"a worker of another cdhash", [&] { return std::vector{browserLink(), workerLink()}; },
         "worker_cdhash_mismatch", [&] { measured->browserWorkerCdhash = std::string(40, '0'); }},
        {"a manifest digest of 63 characters", [&] { return std::vector{browserLink(), workerLink()}; },
         "receipt_extension_manifest_missing", [&] { measured->extensionManifestSHA256 = std::string(63, 'a'); }},
        {"no manifest bytes", [&] { return std::vector{browserLink(), workerLink()}; },
         "receipt_extension_manifest_missing", [&] { measured->extensionManifestData.clear(); }},
        {"a worker digest mismatch", [&] { return std::vector{browserLink(), workerLink()}; },
         "worker_binary_or_signature_mismatch", [&] { measured->browserWorkerSHA256 = std::string(64, '0'); }},
        {"a manifest the build does not vouch for", [&] { return std::vector{browserLink(), workerLink()}; },
         "extension_artifact_rejected",
         [&] {
             // One more space changes the bytes of the manifest, and the digest is worked out
             // again to fit them. Data and digest therefore agree, and what is left to refuse is
             // that the build does not know this manifest.
             Bytes otherManifest = manifest;
             otherManifest.push_back(' ');
             measured->extensionManifestData = otherManifest;
             measured->extensionManifestSHA256 = sha256Hex(otherManifest);
         }},
        {"an empty origin id", [&] { return std::vector{browserLink(), workerLink({"chrome-extension:///"})}; },
         "extension_artifact_rejected"},
        // Last: it replaces the signed worker.
        {"an unsigned worker", [&] { return std::vector{browserLink(), workerLink()}; },
         "worker_running_identity_unavailable", [&] {
             // The worker is replaced by an unsigned copy at the same path, and its digest is
             // measured again. Path and digest still match, so the refusal comes from the missing
             // signature of the running process.
             testing::placeChainLink(worker);
             measured->browserWorkerSHA256 = sha256Hex(testing::readFileBytes(worker));
         }},
    };
    const std::optional<RequesterMeasuredRuntime> pristine = measured;
    for (const Case& c : cases) {
        // Each case starts from the full runtime, so that an earlier spoil cannot supply the
        // reason. The browser's mode is not part of this copy and is put back separately at the
        // end of the round.
        measured = pristine;
        c.spoil();
        // Started after the spoil step, so the processes run from the files as that step left
        // them.
        ProcessChain chain(c.chain());
        EXPECT_EQ(admit(chain), c.reason) << c.name;
        ::chmod(chromium.c_str(), 0755);
    }
}

// A browser signed by its maker is admitted by its signature, with or without DevTools switches, and
// even when a launcher stands between it and the worker; signed by another team it is not.
TEST_F(BrowserWorkerAdmission, ABrowserSignedByItsMakerIsAdmittedByItsSignature) {
    const std::string chrome = place("chrome");
    testing::signForTest(chrome, "com.google.Chrome", &testing::TestPki::shared().googleChrome());
    const std::string otherTeam = place("other-chrome");
    // The identifier is the same as for the accepted browser and the team alone differs, so the
    // refusal shows that a matching identifier is not enough.
    testing::signForTest(otherTeam, "com.google.Chrome", &testing::TestPki::shared().wrongTeam());
    awaitStartClockPast(stagedRoot);
    // No DevTools or extension switches here, so there is no controller evidence and the signature
    // has to carry the admission.
    const std::vector<std::string> normal{"--user-data-dir=" + profile, "--profile-directory=Default"};

    std::vector<std::string> argv{chrome};
    argv.insert(argv.end(), normal.begin(), normal.end());
    // With a launcher in between, the browser is the worker's second ancestor. The search has to
    // go on past a parent that is no browser.
    ProcessChain chain({ChainLink{chrome, argv}, filler(), workerLink()});
    std::optional<RequesterBrowserExtensionAdmission> admission;
    ASSERT_EQ(admit(chain, &admission), "admitted");
    EXPECT_EQ(admission->browserPID, chain.pid(0));
    EXPECT_EQ(admission->browserIdentifier, "com.google.Chrome");
    EXPECT_EQ(admission->browserTeamIdentifier, "EQHXZ8M8AV");
    // The kind records which proof was accepted: "controller" for the command line switches,
    // "normal_chrome" for the maker's signature.
    EXPECT_EQ(admission->authorityKind, "normal_chrome");

    // The other arguments stay the same, so the two chains give the same command line evidence.
    argv[0] = otherTeam;
    ProcessChain refused({ChainLink{otherTeam, argv}, workerLink()});
    EXPECT_EQ(admit(refused), "browser_ancestor_not_found");
}

TEST_F(BrowserWorkerAdmission, TheEighthAncestorIsFound) {
    std::vector<ChainLink> links{browserLink()};
    // Seven fillers are ancestors 1 to 7, which makes the browser the 8th, the farthest that is
    // still looked at.
    for (int i = 0; i < 7; ++i) links.push_back(filler());
    links.push_back(workerLink());
    ProcessChain chain(links);
    EXPECT_EQ(admit(chain), "admitted");
}

TEST_F(BrowserWorkerAdmission, ABrowserOfAnotherOwnerIsUnreadable) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    // Done before the chain starts. The browser still has its controller evidence and is found as
    // an ancestor; the refusal then comes from the owner of its file.
    ASSERT_EQ(::chown(chromium.c_str(), 65534, 65534), 0);
    ProcessChain chain({browserLink(), workerLink()});
    EXPECT_EQ(admit(chain), "browser_executable_unreadable");
}

TEST(BrowserWorkerOrigin, AProcessThatIsGoneHasNoStartTime) {
    EXPECT_TRUE(processStartEpochNanoseconds(getpid()).has_value());
    // This number lies far above the pids that the kernel gives out, so it cannot belong to a
    // running process by chance.
    EXPECT_EQ(processStartEpochNanoseconds(0x3fffffff), std::nullopt);
}

}  // namespace
}  // namespace corvane
