#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <thread>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/exact_use/exact_use_execution.hpp"
#include "actuator/exact_use/exact_use_toolchain.hpp"
#include "actuator/exact_use/grant_consumption.hpp"
#include "actuator/exact_use/execution_internal.hpp"
#include "actuator/exact_use/executor_module_loading.hpp"
#include "actuator/exact_use/key_wipe.hpp"
#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/custody_marker.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/random.hpp"
#include "platform/paths/paths.hpp"
#include "platform/process/child_runner.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/debugger_doors.hpp"
#include "tests/support/devtools_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/exact_use_proof_kit.hpp"
#include "tests/support/executable_memory_files.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/shared_mapping_writer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pending_grant_kit.hpp"
#include "tests/support/protected_package_kit.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::thrownError;
using GrantState = RequesterExactUseGrantLedger::GrantState;

std::string fileDigest(const std::string& path) {
    // Read in one piece: the Node runtime is about 100 MB.
    std::ifstream in(path, std::ios::binary);
    std::string bytes(std::filesystem::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return sha256Hex(std::string_view(bytes));
}

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

// Whether the readable memory of process `pid`, open at `memory`, holds `text`.
bool memoryHolds(const std::string& pid, int memory, const std::string& text) {
    std::ifstream maps("/proc/" + pid + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3 || permissions[0] != 'r') continue;
        std::string bytes(end - start, '\0');
        const ssize_t got = ::pread(memory, bytes.data(), bytes.size(), static_cast<off_t>(start));
        if (got > 0 && bytes.substr(0, static_cast<std::size_t>(got)).find(text) != std::string::npos) return true;
    }
    return false;
}

// An active Mac with exact-use custody, a grant pending in the process-wide ledger for each job,
// and a temporary toolchain pinned in place of the compiled-in one: a copy of the child probe as
// the Node runtime and a one-line script naming what the probe does as the executor.
class ExactUseExecution : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        initializeRequesterProcessConstants();
        custody.install();
        grants.emplace(custody);
        paths::ensureDirectory(home.applicationSupport() + "/DevTools Chrome Profile", 0700);
        testing::writeTextFile(home.applicationSupport() + "/DevTools Chrome Profile/DevToolsActivePort",
                               "9222\n/devtools/browser/kit\n");
        std::filesystem::copy_file(CORVANE_TEST_CHILD_PROBE_PATH, toolchain.file("corvane-node"));
        useExecutor("echo-result");
        // A command gets long enough to start and end on a loaded machine; a hung one is stopped
        // soon after.
        setExecutionLimitsForTesting(UseExecutionLimits{200ms, 3s, 200ms, 200ms});
    }
    void TearDown() override {
        pinToolchainForTesting(std::nullopt);
        setExecutionLimitsForTesting(std::nullopt);
    }

    // The executor script runs the probe's mode; the toolchain is pinned as it now stands.
    void useExecutor(const std::string& mode) {
        writeFile(toolchain.file("corvane-browser-actuator.mjs"), "// " + mode + "\n");
        pinToolchainForTesting(UseToolchainPinsForTesting{toolchain.path(), fileDigest(toolchain.file("corvane-node")),
                                                          fileDigest(toolchain.file("corvane-browser-actuator.mjs"))});
    }

    // Registers a fresh pending grant and points the kit at it.
    void registerGrant() {
        request = grants->registerRequest(randomNonceHex());
        testing::PendingGrantKit::aim(kit, request);
    }
    GrantState grant() { return requesterExactUseGrantLedger().state(RequesterExactUseGrantLedger::proofDigest(request)); }

    Json common(const char* action) const {
        const Json destination{{"page_url", "https://in-app.example"}};
        return Json{{"delivery_action", action},
                    {"local_channel_actor_profile_id", "profile_1"},
                    {"local_channel_actor_id", "actor_1"},
                    {"request_id", "req_1"},
                    {"requester_runtime_digest", std::string(64, 'a')},
                    {"expires_at_epoch_ms", clock.nowMilliseconds() + 60000},
                    {"destination_context", destination},
                    {"destination_context_hash", useSHA256(destination)}};
    }
    Json sources(const std::string& packageID, const std::string& value) const {
        testing::ProtectedPackageSpec spec;
        spec.packageID = packageID;
        spec.value = value;
        return testing::sealedPackageUseSources(spec, custody);
    }

    // An in-app browser job; login and change_password open `password`.
    ExactUseExecutionJob browserJob(const std::string& action, const std::function<void(Json&)>& edit = {}) {
        registerGrant();
        Json payload = common("browser_secret_runner");
        payload["browser_action"] = action;
        payload["expected_context"] = Json{{"driver", "codex_in_app_browser"}};
        payload["target_metadata"] = Json{{"browser_actuator_capability", "codex_in_app_browser"}};
        if (action == "login" || action == "change_password") payload.update(sources("pkg_login", " hunter2\n"));
        if (edit) edit(payload);
        return ExactUseExecutionJob{"job_1", kit.authorize(payload, "job_1"), {}};
    }

    // A run bundle of the executable at `path` (identified as it is now) with the bindings given
    // as {binding name, variable, secret}.
    ExactUseExecutionJob runJob(const std::vector<std::string>& argv,
                const std::vector<std::array<std::string, 3>>& bindings = {{"db", "DB_PASSWORD", "s3cret-db"}},
                const std::function<void(Json&)>& edit = {}) {
        registerGrant();
        Json payload = common("run_bundle");
        const std::string real = resolvedFilePath(argv[0]);
        struct stat status {};
        ::stat(real.c_str(), &status);
        payload["command_descriptor"] = Json{{"is_simple", true},
                                             {"argv", argv},
                                             {"executable_identity",
                                              {{"realpath", real},
                                               {"device", static_cast<std::int64_t>(status.st_dev)},
                                               {"inode", static_cast<std::int64_t>(status.st_ino)}}}};
        payload["env_bindings"] = Json::array();
        int n = 0;
        for (const auto& [name, variable, secret] : bindings) {
            Json entry = sources("pkg_run_" + std::to_string(n++), secret);
            entry["binding_name"] = name;
            entry["env_var"] = variable;
            payload["env_bindings"].push_back(entry);
        }
        if (edit) edit(payload);
        return ExactUseExecutionJob{"job_1", kit.authorize(payload, "job_1"), {}};
    }
    std::string probe(const std::string& name = "probe") {
        const std::string path = scripts.file(name);
        if (!std::filesystem::exists(path)) std::filesystem::copy_file(CORVANE_TEST_CHILD_PROBE_PATH, path);
        return path;
    }
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = scripts.file(name);
        writeFile(path, "#!/bin/sh\n" + body, 0755);
        return path;
    }

    testing::InstalledManualClock clock;
    testing::TemporaryHome home;
    testing::TemporaryDirectory toolchain;
    testing::TemporaryDirectory scripts;
    testing::ExactUseCustodyKit custody;
    testing::ExactUseProofKit kit{custody};
    std::optional<testing::PendingGrantKit> grants;
    Json request;
};

// --- the browser executor ---

TEST_F(ExactUseExecution, TheExecutorGetsCanonicalInputWithTheSecretOnItsInputAndNoEnvironment) {
    ExactUseExecutionJob job = browserJob("login", [](Json& p) { p["request_id"] = nullptr; });
    ExactUseExecutionReply reply = useExecute(job);
    EXPECT_EQ(grant(), GrantState::consumed);
    const Json& details = reply.details;
    EXPECT_EQ(details["delivery_action"], "browser_secret_runner");
    EXPECT_EQ(details["runner_transport"], "exact_use_actuator");
    EXPECT_EQ(details["secret_returned"], false);
    const Json& result = details["inline_runner_result"];
    EXPECT_EQ(result["environment_count"], 0);
    // Standard streams and the checked script only.
    EXPECT_EQ(result["descriptors"], "0 1 2 3");
    const Json& input = result["received"];
    EXPECT_EQ(input["browser"]["cdp_endpoint"], "http://127.0.0.1:9222");
    const Json& action = input["native_action"];
    EXPECT_EQ(action["current_password_value"], "hunter2");
    EXPECT_EQ(action["job_id"], "job_1");
    EXPECT_TRUE(action["request_id"].is_null());
    EXPECT_EQ(action["runner_record"].size(), 13u);
    EXPECT_EQ(action["runner_record"]["safe_metadata"], Json::object());
    EXPECT_TRUE(action["runner_record"]["username_value"].is_null());
    EXPECT_FALSE(reply.protectedPackage.has_value());

    // A generation opens nothing and still spends the grant before the executor runs.
    ExactUseExecutionReply generated = useExecute(browserJob("generate_password"));
    EXPECT_EQ(generated.details["inline_runner_result"]["received"]["native_action"]["current_password_value"], "");
    EXPECT_EQ(grant(), GrantState::consumed);
}

TEST_F(ExactUseExecution, ExecutorOutputIsBoundedAndMustBeARunnerResult) {
    const std::function<void(Json&)> asIs = [](Json&) {};
    const struct {
        std::string mode;
        std::string expected;
        std::function<void(Json&)> edit;
    } cases[] = {
        {"padded-result 1048576", "", asIs},
        {"padded-result 1048577", "CorvaneExactUse#27", asIs},
        {"exit 1", "CorvaneExactUse#27", asIs},
        {"signal 9", "CorvaneExactUse#27", asIs},
        // Hung: stopped at the payload's expiry plus the margin.
        {"hang", "CorvaneExactUse#27", [this](Json& p) { p["expires_at_epoch_ms"] = clock.nowMilliseconds() + 1; }},
        {"print [1,2]", "CorvaneExactUse#27", asIs},
        {"print {\"other\":{}}", "CorvaneExactUse#27", asIs},
        {"print {\"runner_result\":[]}", "CorvaneExactUse#27", asIs},
        {"print not json", "CorvaneJSON#2", asIs},
        // An executor that exits without reading an input larger than a pipe holds: an ended pipe
        // for the writer, not the end of the actuator.
        {"ignore-input", "NSPOSIXErrorDomain#" + std::to_string(EPIPE),
         [](Json& p) { p["field_evidence"] = Json{{"label", std::string(300000, 'f')}}; }},
    };
    for (const auto& c : cases) {
        useExecutor(c.mode);
        ExactUseExecutionJob job = browserJob("capture_secret", c.edit);
        EXPECT_EQ(thrownError([&] { useExecute(job); }), c.expected) << c.mode;
        EXPECT_EQ(grant(), GrantState::consumed) << c.mode;
    }
}

TEST_F(ExactUseExecution, AGeneratedPasswordComesBackOnlySealed) {
    useExecutor("print {\"runner_result\":{\"generated_password\":\"Gen-9f!x\",\"filled\":true}}");
    const Json plan{{"item_id", "item_kit"}, {"item_revision", 4}, {"vault_id", custody.state()["vault_id"]},
                    {"vault_key_epoch", custody.epoch}, {"vault_key_certificate", custody.currentCertificate},
                    {"wrapped_vault_key", custody.currentWrap}, {"field_name", "ignored"}};
    ExactUseExecutionReply reply = useExecute(browserJob("generate_password", [&](Json& p) {
        p["writeback_plan"] = plan;
        p["field_name"] = "password";
    }));
    EXPECT_EQ(reply.details["inline_runner_result"], (Json{{"filled", true}}));
    ASSERT_TRUE(reply.protectedPackage.has_value());
    EXPECT_EQ(writeJSON(reply.details).find("Gen-9f!x"), std::string::npos);
    EXPECT_EQ(writeJSON(*reply.protectedPackage).find("Gen-9f!x"), std::string::npos);
    EXPECT_EQ(testing::openProtectedPackageValue(*reply.protectedPackage, custody.vaultKey), "Gen-9f!x");
    EXPECT_EQ((*reply.protectedPackage)["field_name"], "password");

    // Without a plan, or with an empty value, nothing is protected.
    EXPECT_FALSE(useExecute(browserJob("generate_password")).protectedPackage.has_value());

}

TEST_F(ExactUseExecution, AWritebackTheProtectionWouldRefuseNeverStartsTheExecutor) {
    // The executor would change the site's password: were it started, the grant would be spent and
    // the generated value lost when the protection refuses afterwards.
    useExecutor("print {\"runner_result\":{\"generated_password\":\"Gen-9f!x\"}}");
    const Json plan{{"item_id", "item_kit"}, {"item_revision", 4}, {"vault_id", custody.state()["vault_id"]},
                    {"vault_key_epoch", custody.epoch}, {"vault_key_certificate", custody.currentCertificate},
                    {"wrapped_vault_key", custody.currentWrap}};
    // Signed by the vault's signer, but not the certificate the Mac pinned (it lists no holder).
    Json unsignedCopy = custody.currentCertificate;
    unsignedCopy["holders"] = Json::array();
    const Json otherCertificate = custody.certificates.sign(unsignedCopy);
    Json forged = custody.currentCertificate;
    forged["minimum_accepted_epoch"] = 0;
    const struct {
        const char* name;
        std::function<void(Json&)> edit;
        const char* expected;
    } cases[] = {
        {"another vault", [](Json& p) { p["writeback_plan"]["vault_id"] = "another_vault"; }, "CorvaneExactUse#18"},
        {"no item revision", [](Json& p) { p["writeback_plan"].erase("item_revision"); }, "CorvaneExactUse#17"},
        {"another epoch", [&](Json& p) { p["writeback_plan"]["vault_key_epoch"] = custody.epoch + 1; },
         "CorvaneExactUse#18"},
        {"another certificate of the pinned sequence",
         [&](Json& p) { p["writeback_plan"]["vault_key_certificate"] = otherCertificate; }, "CorvaneExactUse#34"},
        {"a certificate whose signature does not hold",
         [&](Json& p) { p["writeback_plan"]["vault_key_certificate"] = forged; }, "CorvaneExactUse#35"},
        {"a certificate chain that does not lead to the certificate",
         [](Json& p) { p["writeback_plan"]["vault_key_certificate_chain"] = Json::array({Json::object()}); },
         "CorvaneExactUse#34"},
        {"a wrap that does not match the certificate",
         [](Json& p) { p["writeback_plan"]["wrapped_vault_key"]["key_version"] = 2; }, "CorvaneExactUse#13"},
        // The proof binds a context that is not an object as {}.
        {"a destination context that is not an object",
         [](Json& p) {
             p["destination_context"] = "tab";
             p["destination_context_hash"] = useSHA256(Json::object());
         },
         "CorvaneExactUse#17"},
    };
    for (const auto& c : cases) {
        for (const char* action : {"generate_password", "change_password"}) {
            ExactUseExecutionJob job = browserJob(action, [&](Json& p) {
                p["writeback_plan"] = plan;
                p["field_name"] = "password";
                c.edit(p);
            });
            EXPECT_EQ(thrownError([&] { useExecute(job); }), c.expected) << c.name << ", " << action;
            EXPECT_EQ(grant(), GrantState::pending) << c.name << ", " << action << ": the executor ran";
        }
    }
}

TEST_F(ExactUseExecution, AnExpiryFarAheadStillGivesTheExecutorItsTime) {
    // 9999-12-31: "never" as some senders spell it. The executor must run, not be stopped at once.
    ExactUseExecutionJob job = browserJob("capture_secret", [](Json& p) { p["expires_at_epoch_ms"] = std::int64_t{253402300799000}; });
    EXPECT_EQ(thrownError([&] { useExecute(job); }), "");
    EXPECT_EQ(grant(), GrantState::consumed);
}

// What the wipes report, per role: how many buffers, and whether each was all zeros by then.
class WipedBuffers {
public:
    WipedBuffers() {
        setWipedKeyObserverForTesting([this](std::string_view role, std::span<const std::uint8_t> buffer) {
            ++seen[std::string(role)];
            if (std::any_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b != 0; })) {
                left.insert(std::string(role));
            }
        });
    }
    ~WipedBuffers() { setWipedKeyObserverForTesting(nullptr); }

    std::map<std::string, int> seen;
    std::set<std::string> left;
};

TEST_F(ExactUseExecution, EveryCopyOfASecretIsWipedOnEveryWayOut) {
    const Json plan{{"item_id", "item_kit"}, {"item_revision", 4}, {"vault_id", custody.state()["vault_id"]},
                    {"vault_key_epoch", custody.epoch}, {"vault_key_certificate", custody.currentCertificate},
                    {"wrapped_vault_key", custody.currentWrap}};
    const std::function<void(Json&)> withPlan = [&](Json& p) { p["writeback_plan"] = plan; };
    const struct {
        const char* name;
        std::string executor;
        std::function<ExactUseExecutionJob()> job;
        std::string expected;
        std::set<std::string> roles;
    } cases[] = {
        {"a change with its value sealed", "print {\"runner_result\":{\"generated_password\":\"Gen-9f!x\"}}",
         [&] { return browserJob("change_password", withPlan); }, "",
         {"executor_input", "executor_output", "executor_result", "protection_request", "vault_key", "item_key"}},
        // A login opens its package first: its keys are wiped there.
        {"an executor that fails", "exit 1", [&] { return browserJob("login"); }, "CorvaneExactUse#27",
         {"executor_input", "executor_output", "vault_key", "item_key"}},
        {"output that is not a runner result", "print {\"other\":\"hunter2\"}", [&] { return browserJob("login"); },
         "CorvaneExactUse#27", {"executor_input", "executor_output", "executor_result", "vault_key", "item_key"}},
        {"a protection that fails after the executor ran",
         "print {\"runner_result\":{\"generated_password\":\"Gen-9f!x\"}}",
         [&] { return browserJob("generate_password", withPlan); }, "CorvaneExactUse#16",
         {"executor_input", "executor_output", "executor_result", "protection_request", "vault_key"}},
    };
    for (const auto& c : cases) {
        useExecutor(c.executor);
        ExactUseExecutionJob job = c.job();
        WipedBuffers wiped;
        // No random bytes for the new package: the protection fails once the executor is done.
        crypto::setRandomSourceFailureForTesting(c.expected == "CorvaneExactUse#16");
        EXPECT_EQ(thrownError([&] { useExecute(job); }), c.expected) << c.name;
        crypto::setRandomSourceFailureForTesting(false);
        std::set<std::string> roles;
        for (const auto& [role, count] : wiped.seen) roles.insert(role);
        EXPECT_EQ(roles, c.roles) << c.name;
        EXPECT_TRUE(wiped.left.empty()) << c.name << ": " << *wiped.left.begin();
    }

    WipedBuffers wiped;
    const std::string tool = script("tool", "echo \"$DB_PASSWORD\"; echo \"$DB_PASSWORD\" >&2\n");
    EXPECT_EQ(useExecute(runJob({tool})).details["command_output"]["stdout"], "[REDACTED]\n");
    EXPECT_EQ(wiped.seen["command_output"], 2) << "standard output and error";
    EXPECT_TRUE(wiped.left.empty());
}

TEST_F(ExactUseExecution, ChecksThatNeedNoSecretLeaveTheGrantPending) {
    const std::pair<std::string, std::function<ExactUseExecutionJob()>> cases[] = {
        {"CorvaneExactUse#24", [&] { ExactUseExecutionJob j = browserJob("login"); j.payload["expires_at_epoch_ms"] = clock.nowMilliseconds(); return j; }},
        {"CorvaneExactUse#24", [&] { ExactUseExecutionJob j = browserJob("login"); j.payload = Json::array(); return j; }},
        {"CorvaneExactUse#25", [&] { return browserJob("fill_everything"); }},
    };
    for (const auto& [expected, make] : cases) {
        ExactUseExecutionJob job = make();
        std::string error = thrownError([&] { useExecute(job); });
        EXPECT_EQ(error, expected);
        EXPECT_EQ(grant(), GrantState::pending) << expected;
    }
}

TEST_F(ExactUseExecution, AChangedToolchainByteRefusesBeforeTheGrantIsSpent) {
    for (const char* file : {"corvane-node", "corvane-browser-actuator.mjs"}) {
        useExecutor("echo-result");
        std::fstream changed(toolchain.file(file), std::ios::in | std::ios::out | std::ios::binary);
        changed.seekp(40);
        changed.put('#');
        changed.close();
        ExactUseExecutionJob job = browserJob("generate_password");
        EXPECT_EQ(thrownError([&] { useExecute(job); }), "CorvaneExactUse#23") << file;
        EXPECT_EQ(grant(), GrantState::pending) << file;
    }
    std::filesystem::copy_file(CORVANE_TEST_CHILD_PROBE_PATH, toolchain.file("corvane-node"),
                               std::filesystem::copy_options::overwrite_existing);
    useExecutor("echo-result");
    ::chmod(toolchain.file("corvane-node").c_str(), 0644);
    if (::geteuid() != 0) {
        ExactUseExecutionJob job = browserJob("generate_password");
        EXPECT_EQ(thrownError([&] { useExecute(job); }), "CorvaneExactUse#23");
    }
}

// Another process of the user writes the executor through a shared mapping, which leaves the
// file's version as it was, flipping it between the pinned script and another one. Whatever the
// flips meet, the executor that runs is the one hashed: a job runs the pinned script or is refused
// before its grant is spent, never runs the other script.
TEST_F(ExactUseExecution, TheExecutorThatRunsIsTheOneHashedWhileAnotherProcessWritesIt) {
    const std::string executor = toolchain.file("corvane-browser-actuator.mjs");
    ASSERT_EQ(testing::readTextFile(executor), "// echo-result\n");
    testing::SharedMappingWriter writer(executor);
    writer.alternate(3, "echo-result", "print sneak");
    constexpr int kJobs = 24;
    int ran = 0;
    int refused = 0;
    for (int job = 0; job < kJobs; ++job) {
        ExactUseExecutionJob generation = browserJob("generate_password");
        std::optional<ExactUseExecutionReply> reply;
        const std::string error = thrownError([&] { reply = useExecute(generation); });
        if (error.empty()) {
            EXPECT_EQ(reply->details["inline_runner_result"]["environment_count"], 0) << job;
            ++ran;
        } else {
            EXPECT_EQ(error, "CorvaneExactUse#23") << job << ": another executor ran";
            EXPECT_EQ(grant(), GrantState::pending) << job;
            ++refused;
        }
    }
    EXPECT_EQ(ran + refused, kJobs);
}

// A copy is made once per version of a file that has settled, and what runs is that copy: a write
// through a dirty shared mapping after it was made changes nothing that runs, where the file itself
// would now run other bytes.
TEST_F(ExactUseExecution, AVersionCopiedOnceRunsAsCopiedAfterAWriteThroughAMapping) {
    testing::RememberedDigests remembered;
    const std::string executor = toolchain.file("corvane-browser-actuator.mjs");
    testing::SharedMappingWriter writer(executor);
    testing::RememberedDigests::letSettle(executor);
    EXPECT_EQ(thrownError([&] { useExecute(browserJob("generate_password")); }), "");
    struct stat before {};
    ASSERT_EQ(::stat(executor.c_str(), &before), 0);
    writer.write(3, "print sneak");
    struct stat after {};
    ASSERT_EQ(::stat(executor.c_str(), &after), 0);
    ASSERT_EQ(testing::readTextFile(executor), "// print sneak\n");
    // The kernel left the file's version as it was: nothing but its bytes tells the change.
    ASSERT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ExactUseExecutionReply reply;
    EXPECT_EQ(thrownError([&] { reply = useExecute(browserJob("generate_password")); }), "");
    EXPECT_EQ(reply.details["inline_runner_result"]["environment_count"], 0);
}

// --- the browser executor under the real Node runtime ---

// The machine's Node runtime as the toolchain's, and `source` as the executor, pinned as they stand.
class RealNodeExecution : public ExactUseExecution {
protected:
    void SetUp() override {
        ExactUseExecution::SetUp();
        std::filesystem::copy_file(CORVANE_TEST_NODE_PATH, toolchain.file("corvane-node"),
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(toolchain.file("corvane-node").c_str(), 0755);
        nodeDigest = fileDigest(toolchain.file("corvane-node"));
    }
    void useScript(const std::string& source) {
        writeFile(toolchain.file("corvane-browser-actuator.mjs"), source);
        pinToolchainForTesting(UseToolchainPinsForTesting{toolchain.path(), nodeDigest,
                                                          fileDigest(toolchain.file("corvane-browser-actuator.mjs"))});
    }
    // The executor's input, read to its end.
    static constexpr const char* kReadInput =
        "import{readFileSync}from'node:fs';const input=JSON.parse(readFileSync(0,'utf8'));\n";

    std::string nodeDigest;
};

// The executor runs as its own file: its URL and path are the executor's, URLs built against its
// URL and createRequire work, built-in modules load, and any other module is refused by name (the
// file beside it would print if it ran). A relative import at the top of the executor ends it
// before it runs, with the grant spent as for any failed executor.
TEST_F(RealNodeExecution, TheExecutorRunsAsItsOwnFileAndLoadsNothingElse) {
    const std::string executor = toolchain.file("corvane-browser-actuator.mjs");
    writeFile(toolchain.file("helper.mjs"), "process.stdout.write('{\"runner_result\":{\"helper\":true}}');\n");
    writeFile(toolchain.file("helper.cjs"), "process.stdout.write('{\"runner_result\":{\"helper\":true}}');\n");
    useScript(std::string(kReadInput) +
              "import{createRequire}from'node:module';\n"
              "const refusal=async(load)=>{try{await load();return 'loaded'}catch(e){return e.message}};\n"
              "const require=createRequire(import.meta.url);\n"
              "const result={url:import.meta.url,argv:process.argv.slice(1),sibling:new URL('helper.mjs',import.meta.url).href,\n"
              "builtin:typeof require('node:os').cpus+' '+typeof require('path').join+' '+typeof (await import('fs')).readFileSync,\n"
              "relative:await refusal(()=>import('./helper.mjs')),\n"
              "absolute:await refusal(()=>import(new URL('helper.mjs',import.meta.url).href)),\n"
              "data:await refusal(()=>import('data:text/javascript,export default 1')),\n"
              "required:await refusal(()=>require('./helper.cjs')),\n"
              "job:input.native_action.job_id};\n"
              "process.stdout.write(JSON.stringify({runner_result:result}));\n");
    ExactUseExecutionJob job = browserJob("capture_secret");
    ExactUseExecutionReply reply;
    ASSERT_EQ(thrownError([&] { reply = useExecute(job); }), "");
    const Json& result = reply.details["inline_runner_result"];
    const std::string url = "file://" + executor;
    EXPECT_EQ(result["url"], url);
    EXPECT_EQ(result["argv"], Json::array({executor}));
    EXPECT_EQ(result["sibling"], "file://" + toolchain.file("helper.mjs"));
    EXPECT_EQ(result["builtin"], "function function function");
    EXPECT_EQ(result["job"], "job_1");
    for (const auto& [key, specifier] :
         std::vector<std::pair<const char*, std::string>>{
             {"relative", "\"./helper.mjs\""}, {"absolute", "\"file://" + toolchain.file("helper.mjs") + "\""},
             {"data", "\"data:text/javascript,export default 1\""}, {"required", "\"./helper.cjs\""}}) {
        EXPECT_EQ(result[key], std::string(kUseExecutorUnmeasuredModule) + specifier +
                                   " is refused: only the measured executor script and the runtime's built-in "
                                   "modules load")
            << key;
    }

    useScript(std::string(kReadInput) + "import'./helper.mjs';\n");
    ExactUseExecutionJob relative = browserJob("capture_secret");
    EXPECT_EQ(thrownError([&] { useExecute(relative); }), "CorvaneExactUse#27");
}

// The executor holds the secret it was given and is not dumpable: another process of the user
// cannot open its memory while it waits (here after reading its input, until the test lets it end).
TEST_F(RealNodeExecution, AnotherProcessOfTheUserCannotReadTheExecutorsMemory) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any process's memory";
    testing::TemporaryDirectory signals;
    const std::string pidFile = signals.file("pid");
    const std::string goFile = signals.file("go");
    useScript(std::string(kReadInput) + "import{writeFileSync,existsSync}from'node:fs';\n" +
              "writeFileSync('" + pidFile + "',String(process.pid));\n" +
              "const wait=setInterval(()=>{if(existsSync('" + goFile + "')){clearInterval(wait);\n"
              "process.stdout.write(JSON.stringify({runner_result:{held:input.native_action.current_password_value.length}}))}},20);\n");
    ExactUseExecutionJob job = browserJob("login");
    std::string error;
    ExactUseExecutionReply reply;
    std::thread running([&] { error = thrownError([&] { reply = useExecute(job); }); });
    std::string pid;
    for (int tries = 0; tries < 3000 && pid.empty(); ++tries) {
        if (std::filesystem::exists(pidFile)) pid = testing::readTextFile(pidFile);
        if (pid.empty()) std::this_thread::sleep_for(10ms);
    }
    // What another process of the user finds: the process's memory, or a refusal to open it; and
    // the same for the pipe its input came through.
    std::string found = "no executor";
    std::string input = "no executor";
    if (!pid.empty()) {
        const int memory = ::open(("/proc/" + pid + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        found = memory < 0 ? std::string("refused: ") + std::strerror(errno)
                           : (memoryHolds(pid, memory, "hunter2") ? "the secret" : "memory");
        if (memory >= 0) ::close(memory);
        const int pipe = ::open(("/proc/" + pid + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        input = pipe < 0 ? std::string("refused: ") + std::strerror(errno) : "the input pipe";
        if (pipe >= 0) ::close(pipe);
    }
    testing::writeTextFile(goFile, "");
    running.join();
    EXPECT_EQ(found, std::string("refused: ") + std::strerror(EACCES));
    EXPECT_EQ(input, std::string("refused: ") + std::strerror(EACCES));
    EXPECT_EQ(error, "");
    EXPECT_EQ(reply.details["inline_runner_result"]["held"], 7);
}

// SIGUSR1 makes Node open its inspector, which asks for no credentials, on 127.0.0.1:9229. Sent to
// the executor over and over from the moment its process exists until it ends, while it holds the
// secret it was given, the signal opens nothing and ends nothing: no listener appears, nothing reads
// the secret through one, and the executor finishes its job. Another Node's
// process._debugProcess (the same signal), ptrace and /proc/PID/mem reach nothing either. SIGUSR2
// is no debugger signal: its default action ends the executor, as any signal of its user could,
// and it opens nothing.
TEST_F(RealNodeExecution, NoDebuggerSignalOpensTheExecutor) {
    ASSERT_FALSE(testing::somethingListensOn(testing::kNodeInspectorPort)) << "another program holds the inspector's port";
    testing::TemporaryDirectory signals;
    const std::string pidFile = signals.file("pid");
    const std::string goFile = signals.file("go");
    useScript(std::string(kReadInput) + "import{writeFileSync,existsSync}from'node:fs';\n" +
              "globalThis.held=input.native_action.current_password_value;\n" + "writeFileSync('" + pidFile +
              "',String(process.pid));\n" + "const wait=setInterval(()=>{if(existsSync('" + goFile +
              "')){clearInterval(wait);\n"
              "process.stdout.write(JSON.stringify({runner_result:{held:globalThis.held.length}}))}},5);\n");
    const auto executorPid = [&] {
        std::string pid;
        EXPECT_TRUE(testing::eventually([&] {
            if (std::filesystem::exists(pidFile)) pid = testing::readTextFile(pidFile);
            return !pid.empty();
        }));
        return pid;
    };
    // What a process of the user finds: a listener on the inspector's port, and through it the
    // executor's secret.
    bool opened = false;
    std::string read;
    const auto lookForADoor = [&] {
        if (!testing::somethingListensOn(testing::kNodeInspectorPort)) return;
        opened = true;
        const auto targets = testing::devToolsTargets(static_cast<int>(testing::kNodeInspectorPort));
        if (!targets || targets->empty()) return;
        if (const auto value = testing::devToolsEvaluate(targets->front().webSocketDebuggerUrl, "globalThis.held")) {
            read = value->dump();
        }
    };

    ExactUseExecutionJob job = browserJob("login");
    testing::RepeatedSignals debuggerSignals(SIGUSR1, testing::grandchildrenOfThisProcess);
    std::string error;
    ExactUseExecutionReply reply;
    std::thread running([&] { error = thrownError([&] { reply = useExecute(job); }); });
    const std::string pid = executorPid();
    if (!pid.empty()) {
        testing::runProgram(CORVANE_TEST_NODE_PATH, {"-e", "process._debugProcess(" + pid + ")"});
    }
    // Node takes a signal up within a turn of its event loop; the executor's loop turns every 5 ms.
    constexpr int kRoundsWhileHeld = 50;
    for (int round = 0; round < kRoundsWhileHeld && !pid.empty(); ++round) {
        EXPECT_TRUE(debuggerSignals.waitForMore(1));
        lookForADoor();
    }
    std::string traced = "not tried as root";
    std::string memory = "not tried as root";
    if (::geteuid() != 0 && !pid.empty()) {
        const long seized = ::ptrace(PTRACE_SEIZE, std::stoi(pid), nullptr, nullptr);
        traced = seized == 0 ? "seized" : std::strerror(errno);
        if (seized == 0) ::ptrace(PTRACE_DETACH, std::stoi(pid), nullptr, nullptr);
        const int memoryFile = ::open(("/proc/" + pid + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        memory = memoryFile >= 0 ? "opened" : std::strerror(errno);
        if (memoryFile >= 0) ::close(memoryFile);
    }
    testing::writeTextFile(goFile, "");
    running.join();
    debuggerSignals.stop();
    EXPECT_FALSE(opened) << "a listener on the inspector's port";
    EXPECT_EQ(read, "") << "the secret read through the inspector";
    EXPECT_FALSE(pid.empty()) << "the executor ended before it read its input";
    EXPECT_EQ(error, "");
    EXPECT_EQ(reply.details["inline_runner_result"]["held"], 7);
    if (::geteuid() != 0 && !pid.empty()) {
        EXPECT_EQ(traced, std::strerror(EPERM));
        EXPECT_EQ(memory, std::strerror(EACCES));
    }

    std::filesystem::remove(pidFile);
    std::filesystem::remove(goFile);
    ExactUseExecutionJob ended = browserJob("login");
    std::string endedError;
    std::thread second([&] { endedError = thrownError([&] { useExecute(ended); }); });
    const std::string secondPid = executorPid();
    if (!secondPid.empty()) ::kill(std::stoi(secondPid), SIGUSR2);
    else testing::writeTextFile(goFile, "");
    second.join();
    EXPECT_EQ(endedError, "CorvaneExactUse#27");
    EXPECT_FALSE(testing::somethingListensOn(testing::kNodeInspectorPort));
}

TEST_F(ExactUseExecution, TheEntryLogsTheSpecificFailureAndReturnsTheLifecycleError) {
    useExecutor("exit 1");
    ExactUseExecutionJob job = browserJob("capture_secret");
    testing::LogCapture capture;
    EXPECT_EQ(thrownError([&] { executeExactUse(job); }), "CorvaneRequesterLifecycle#1");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                   "stage=browser_action_not_delivered check=exact_use_execute_CorvaneExactUse#27"});

    useExecutor("echo-result");
    ExactUseExecutionJob served = browserJob("capture_secret");
    EXPECT_EQ(thrownError([&] { executeExactUse(served); }), "");

    secure_enclave::setUnavailableForTesting(true);
    capture.clear();
    ExactUseExecutionJob unavailable = browserJob("capture_secret");
    EXPECT_EQ(thrownError([&] { executeExactUse(unavailable); }), "CorvaneRequesterLifecycle#1");
    secure_enclave::setUnavailableForTesting(false);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(grant(), GrantState::pending);
}

// --- run bundles ---

TEST_F(ExactUseExecution, ARunBundleBindsItsVariablesAndRedactsEveryOccurrence) {
    const std::string tool = script("tool", "echo \"db=$DB_PASSWORD api=$API_TOKEN again=$DB_PASSWORD\"\n"
                                            "printf 'caf\\303\\251 e\\314\\201' >&2\nexit 3\n");
    ExactUseExecutionReply reply = useExecute(runJob({tool}, {{"db", "DB_PASSWORD", "s3cret-db"}, {"api", "API_TOKEN", "caf\u00e9 \u00e9"}}));
    EXPECT_EQ(grant(), GrantState::consumed);
    const Json& details = reply.details;
    EXPECT_EQ(details["exit_code"], 3);
    EXPECT_EQ(reply.exitCode, 3);
    EXPECT_EQ(details["binding_count"], 2);
    EXPECT_EQ(details["command_output"]["stdout"], "db=[REDACTED] api=[REDACTED] again=[REDACTED]\n");
    // The decomposed spelling of the secret is the secret too.
    EXPECT_EQ(details["command_output"]["stderr"], "[REDACTED]");
    EXPECT_EQ(details["command_output"]["secret_returned"], false);

    // One secret inside another: the longer one is not partly shown.
    ExactUseExecutionReply nested = useExecute(runJob({probe(), "env", "DATABASE_URL"},
                                    {{"url", "DATABASE_URL", "postgres://app:S3cret@db.internal/prod"},
                                     {"password", "DB_PASSWORD", "S3cret"}}));
    EXPECT_EQ(nested.details["command_output"]["stdout"], "[REDACTED]");

    // Two bindings of one variable: the later one wins, both are redacted.
    ExactUseExecutionReply twice = useExecute(runJob({probe(), "env", "SHARED"}, {{"a", "SHARED", "first-value"}, {"b", "SHARED", "second-value"}}));
    EXPECT_EQ(twice.details["command_output"]["stdout"], "[REDACTED]");
}

// The exact-use state is read afresh by the proof's verification, by each binding's package check
// and once more right before the grant is spent, so that a custody reset landing at any point
// before then stops the release (the first execution may advance the vault pin, which reads the
// state again to save it).
TEST_F(ExactUseExecution, AnExecutionReadsTheExactUseStateAtEveryCheckThatUsesIt) {
    useExecute(runJob({probe(), "env", "A"}, {{"a", "A", "first-value"}}));
    const std::uint64_t before = useStateLoadsForTesting();
    ExactUseExecutionReply reply =
        useExecute(runJob({probe(), "env", "B"}, {{"a", "A", "first-value"}, {"b", "B", "second-value"}}));
    EXPECT_EQ(reply.details["command_output"]["stdout"], "[REDACTED]");
    EXPECT_EQ(grant(), GrantState::consumed);
    EXPECT_EQ(useStateLoadsForTesting() - before, 4U) << "the proof, two packages and the spending";
}

// A custody reset that lands while an execution is being checked, after its checks read the
// exact-use state and before its grant is spent (the test build's hook runs the reset there, on the
// keychain records the checks read), stops it: the grant stays pending and nothing runs.
TEST_F(ExactUseExecution, ACustodyResetLandingBeforeTheGrantIsSpentStopsTheExecution) {
    struct ResetBeforeSpending {
        ResetBeforeSpending() {
            setBeforeGrantConsumptionForTesting([] { EXPECT_TRUE(resetExactUseCustody().custodyRemoved); });
        }
        ~ResetBeforeSpending() { setBeforeGrantConsumptionForTesting(nullptr); }
    };
    const std::string ran = scripts.file("ran");
    const std::vector<std::pair<const char*, std::function<ExactUseExecutionJob()>>> jobs{
        {"a run bundle", [&] { return runJob({script("mark", "touch '" + ran + "'\n")}); }},
        {"a login", [&] { return browserJob("login"); }},
        {"a generation", [&] { return browserJob("generate_password"); }},
    };
    for (const auto& [name, make] : jobs) {
        custody.install();
        const ExactUseExecutionJob job = make();
        {
            ResetBeforeSpending reset;
            EXPECT_EQ(thrownError([&] { useExecute(job); }), "CorvaneExactUse#40") << name;
        }
        EXPECT_EQ(grant(), GrantState::pending) << name;
        EXPECT_FALSE(std::filesystem::exists(ran)) << name;
        // Custody back as it was, the same job goes through under the grant the reset left pending.
        custody.install();
        EXPECT_EQ(thrownError([&] { useExecute(job); }), "") << name;
        EXPECT_EQ(grant(), GrantState::consumed) << name;
        std::filesystem::remove(ran);
    }
}

// The checks made before the command starts (the exact-use state, the grant's spending against the
// lifecycle record, the packages' opening) share one custody verdict.
TEST_F(ExactUseExecution, AnExecutionsChecksBeforeItsCommandShareOneCustodyVerdict) {
    const std::uint64_t before = custodyOwnBuildLookupsForTesting();
    ExactUseExecutionReply reply =
        useExecute(runJob({probe(), "env", "B"}, {{"a", "A", "first-value"}, {"b", "B", "second-value"}}));
    EXPECT_EQ(reply.details["command_output"]["stdout"], "[REDACTED]");
    EXPECT_EQ(grant(), GrantState::consumed);
    EXPECT_EQ(custodyOwnBuildLookupsForTesting() - before, 1U);
}

TEST_F(ExactUseExecution, TheCommandRunsInTheBundlesWorkingDirectory) {
    const std::string where = script("where", "pwd\n");
    ExactUseExecutionJob job = runJob({where}, {{"db", "DB", "s3cret-db"}}, [&](Json& p) { p["working_directory"] = toolchain.path(); });
    EXPECT_EQ(useExecute(job).details["command_output"]["stdout"],
              std::filesystem::canonical(toolchain.path()).string() + "\n");
}

// A command job that does not run is logged as a command's, with why, not as a browser's code.
TEST_F(ExactUseExecution, ACommandWhoseWorkingDirectoryIsMissingIsLoggedAsACommandNotRunAndWhy) {
    const std::string where = script("where", "pwd\n");
    const std::string missing = toolchain.path() + "/gone";
    ExactUseExecutionJob job = runJob({where}, {{"db", "DB", "s3cret-db"}}, [&](Json& p) { p["working_directory"] = missing; });
    testing::LogCapture capture;
    EXPECT_THROW(executeExactUse(job), ExactUseJobNotRun);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"stage=command_not_delivered check=exact_use_execute_NSPOSIXErrorDomain#2 "
                                                        "reason=working_directory_missing directory=" + missing});
    EXPECT_EQ(grant(), GrantState::pending);
}

TEST_F(ExactUseExecution, TheCommandGetsOnlyItsStandardStreamsAndEmptyInput) {
    ExactUseExecutionReply fds = useExecute(runJob({probe(), "fds"}));
    EXPECT_EQ(fds.details["command_output"]["stdout"], "0 1 2");
    const std::string reader = script("reader", "cat; echo read-done\n");
    ExactUseExecutionReply read = useExecute(runJob({reader}));
    EXPECT_EQ(read.details["command_output"]["stdout"], "read-done\n");
}

TEST_F(ExactUseExecution, OutputIsRedactedThenCutAndLargeOutputCompletes) {
    ExactUseExecutionReply large = useExecute(runJob({probe(), "bytes", "3000000"}));
    EXPECT_EQ(large.details["exit_code"], 0);
    EXPECT_EQ(large.details["command_output"]["stdout"].get<std::string>(), std::string(16384, 'x'));
    // A secret straddling the cut is replaced before the cut.
    const std::string straddle = script("straddle", "printf '%16380s' '' | tr ' ' y; printf 'LONGSECRET'\n");
    ExactUseExecutionReply cut = useExecute(runJob({straddle}, {{"k", "KEY", "LONGSECRET"}}));
    const std::string out = cut.details["command_output"]["stdout"];
    EXPECT_EQ(out, std::string(16380, 'y') + "[RED");

    // One character of 1 MiB (a letter and combining accents) keeps the stream's kept bytes in
    // one cluster; the secret after it is cut at the keep bound, three of its bytes kept.
    const std::string cluster = script("cluster", "printf a; yes \"$(printf '\\314\\201')\" | head -n 524286 | tr -d '\\n'\n"
                                                  "printf '%s' \"$KEY\"\n");
    setExecutionLimitsForTesting(UseExecutionLimits{200ms, 60s, 200ms, 200ms});  // a megabyte through a pipeline
    ExactUseExecutionReply straddled = useExecute(runJob({cluster}, {{"k", "KEY", "tok-3xZ9"}}));
    const std::string kept = straddled.details["command_output"]["stdout"];
    ASSERT_GT(kept.size(), 10u);
    EXPECT_EQ(kept.substr(kept.size() - 10), "[REDACTED]");
    EXPECT_EQ(kept.find("tok"), std::string::npos);

    // The same with marks of two alternating classes, which a full canonical reordering of the one
    // character would take minutes over; the letter under them is a secret followed by marks.
    const std::string alternating = script("alternating", "printf a; yes \"$(printf '\\314\\243\\314\\201')\" | head -n 262143 | tr -d '\\n'\n"
                                                          "printf '%s' \"$KEY\"\n");
    ExactUseExecutionReply marks = useExecute(runJob({alternating}, {{"k", "KEY", "tok-3xZ9"}, {"a", "LETTER", "\u00e1"}}));
    EXPECT_EQ(marks.details["command_output"]["stdout"], "[REDACTED]");
}

// A command that cannot start fails before its grant is spent and before any secret is opened:
// a file that is neither an ELF image nor a script, a secret longer than one variable an exec
// carries, secrets that together fill more than the exec's room (their sizes known from the sealed
// packages without opening them). A secret just inside the bounds runs.
TEST_F(ExactUseExecution, ACommandThatCannotStartFailsBeforeItsGrantIsSpent) {
    const std::string notes = scripts.file("notes");
    writeFile(notes, "neither an image nor a script\n", 0755);
    const std::string e2big = "NSPOSIXErrorDomain#" + std::to_string(E2BIG);
    // Under a stack limit of 512 KiB the exec's room is its least, 128 KiB: two secrets of 80 KB
    // each fit as variables, not together.
    const std::vector<std::array<std::string, 3>> two{{"a", "A", std::string(80000, 'm')}, {"b", "B", std::string(80000, 'm')}};
    struct rlimit stack {};
    ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
    auto withSmallStack = [&](const std::function<ExactUseExecutionJob()>& make) {
        return [&, make] {
            ExactUseExecutionJob job = make();
            struct rlimit small = stack;
            small.rlim_cur = 512 * 1024;
            ::setrlimit(RLIMIT_STACK, &small);
            return job;
        };
    };
    const struct {
        const char* name;
        std::function<ExactUseExecutionJob()> job;
        std::string expected;
    } cases[] = {
        {"not executable", [&] { return runJob({notes}); }, "NSPOSIXErrorDomain#" + std::to_string(ENOEXEC)},
        {"one secret too long", [&] { return runJob({probe(), "print", "ran"}, {{"k", "KEY", std::string(32 * 4096, 's')}}); }, e2big},
        {"secrets too large together", withSmallStack([&] { return runJob({probe(), "print", "ran"}, two); }), e2big},
    };
    for (const auto& c : cases) {
        ExactUseExecutionJob job = c.job();
        EXPECT_EQ(thrownError([&] { useExecute(job); }), c.expected) << c.name;
        ::setrlimit(RLIMIT_STACK, &stack);
        EXPECT_EQ(grant(), GrantState::pending) << c.name;
    }
    ExactUseExecutionReply inside =
        useExecute(runJob({probe(), "print", "ran"}, {{"k", "KEY", std::string(32 * 4096 - 6, 's')}}));
    EXPECT_EQ(inside.details["command_output"]["stdout"], "ran");
    EXPECT_EQ(grant(), GrantState::consumed);
}

TEST_F(ExactUseExecution, EndingsOfACommand) {
    ExactUseExecutionReply signaled = useExecute(runJob({probe(), "signal", "15"}));
    EXPECT_EQ(signaled.details["exit_code"], 128 + 15);
    EXPECT_EQ(signaled.exitCode, 128 + 15);
    ExactUseExecutionReply lingering = useExecute(runJob({probe(), "lingering-grandchild"}));
    EXPECT_EQ(lingering.details["exit_code"], 0);
    EXPECT_EQ(lingering.details["command_output"]["stdout"], "child done");
    ExactUseExecutionJob hung = runJob({probe(), "hang-ignoring-term"});
    EXPECT_EQ(thrownError([&] { useExecute(hung); }), "CorvaneExactUse#43");
    EXPECT_EQ(grant(), GrantState::consumed);
}

TEST_F(ExactUseExecution, TheIdentifiedExecutableIsTheOneThatRuns) {
    const std::string tool = probe("tool");
    ExactUseExecutionJob job = runJob({tool, "print", "original"});
    // Replaced by a copy: another inode under the same path.
    const std::string copy = scripts.file("copy");
    std::filesystem::copy_file(tool, copy);
    std::filesystem::rename(copy, tool);
    EXPECT_EQ(thrownError([&] { useExecute(job); }), "CorvaneExactUse#29");
    EXPECT_EQ(grant(), GrantState::pending);

    // A file that may not be executed would fail at its exec: refused with that error first.
    const std::string notExecutable = script("not-executable", "exit 0\n");
    ::chmod(notExecutable.c_str(), 0644);
    ExactUseExecutionJob denied = runJob({notExecutable});
    EXPECT_EQ(thrownError([&] { useExecute(denied); }), "NSPOSIXErrorDomain#" + std::to_string(EACCES));
    EXPECT_EQ(grant(), GrantState::pending);

    // A link is resolved; its identity is its target's, and a changed target is refused.
    const std::string link = scripts.file("link");
    std::filesystem::create_symlink(tool, link);
    ExactUseExecutionJob linked = runJob({link, "print", "through the link"});
    EXPECT_EQ(useExecute(linked).details["command_output"]["stdout"], "through the link");
    ExactUseExecutionJob retargeted = runJob({link, "print", "x"});
    std::filesystem::remove(link);
    std::filesystem::create_symlink(probe("other"), link);
    EXPECT_EQ(thrownError([&] { useExecute(retargeted); }), "CorvaneExactUse#29");
    EXPECT_EQ(grant(), GrantState::pending);

    ExactUseExecutionJob noDevice = runJob({tool}, {{"db", "DB_PASSWORD", "x"}},
                           [](Json& p) { p["command_descriptor"]["executable_identity"].erase("device"); });
    EXPECT_EQ(thrownError([&] { useExecute(noDevice); }), "CorvaneExactUse#29");
}

TEST_F(ExactUseExecution, MalformedBundlesAndBindingsAreRefusedBeforeTheGrantIsSpent) {
    const std::string tool = probe();
    const std::pair<std::string, std::function<ExactUseExecutionJob()>> cases[] = {
        {"CorvaneExactUse#28", [&] { return runJob({tool}, {{"db", "DB", "x"}}, [](Json& p) { p["command_descriptor"]["is_simple"] = false; }); }},
        {"CorvaneExactUse#28", [&] { return runJob({tool}, {{"db", "DB", "x"}}, [](Json& p) { p["command_descriptor"]["argv"] = Json::array(); }); }},
        {"CorvaneExactUse#28", [&] { return runJob({tool}, {{"db", "DB", "x"}}, [](Json& p) { p["command_descriptor"]["is_simple"] = 1; }); }},
        // A NUL would end the text where the kernel reads it: the command would run as a prefix of
        // the one signed.
        {"CorvaneExactUse#28", [&] { return runJob({tool, std::string("ok\0; more", 9)}); }},
        {"CorvaneExactUse#28", [&] { return runJob({tool + std::string("\0.old", 5)}); }},
        {"CorvaneExactUse#28", [&] { return runJob({tool}, {{"db", "DB", "x"}}, [&](Json& p) {
             p["working_directory"] = scripts.path() + std::string("\0/elsewhere", 11); }); }},
        {"CorvaneExactUse#30", [&] { return runJob({tool}, {{"db", "BAD-NAME", "x"}}); }},
        {"CorvaneExactUse#30", [&] { return runJob({tool}, {{"db", "9LIVES", "x"}}); }},
        {"CorvaneExactUse#30", [&] { return runJob({tool}, {{"db", "A=B", "x"}}); }},
    };
    for (const auto& [expected, make] : cases) {
        ExactUseExecutionJob job = make();
        EXPECT_EQ(thrownError([&] { useExecute(job); }), expected);
        EXPECT_EQ(grant(), GrantState::pending) << expected;
    }
    // Where the bindings are read, a repeated binding name or a binding without its open request
    // is refused whatever the proof's own checks let through.
    const std::function<void(Json&)> bindingEdits[] = {
        [](Json& p) { p["env_bindings"][1]["binding_name"] = p["env_bindings"][0]["binding_name"]; },
        [](Json& p) { p["env_bindings"][1].erase("authorized_open_request"); },
    };
    for (const auto& edit : bindingEdits) {
        Json payload = runJob({tool}, {{"db", "FIRST", "x"}, {"api", "SECOND", "y"}}).payload;
        edit(payload);
        UsePreparationReading preparation(std::in_place);
        EXPECT_EQ(thrownError([&] {
                      useExecuteRunBundle(payload, "job_1", payload["exact_use_proof"], preparation);
                  }),
                  "CorvaneExactUse#30");
        EXPECT_EQ(grant(), GrantState::pending);
    }

    // A value holding NUL is only known once opened: refused before the command runs.
    ExactUseExecutionJob nul = runJob({probe(), "print", "ran"}, {{"db", "DB", std::string("a\0b", 3)}});
    EXPECT_EQ(thrownError([&] { useExecute(nul); }), "CorvaneExactUse#30");
}

// On a host that forbids executing memory files no job's keeper can start: a command or executor
// job fails before its grant is spent and before any secret is opened.
TEST_F(ExactUseExecution, AJobWhoseKeeperCannotStartLeavesTheGrantPending) {
    ExactUseExecutionJob command = runJob({probe(), "print", "ran"});
    const Json commandRequest = request;
    ExactUseExecutionJob executor = browserJob("login");
    const Json executorRequest = request;
    const std::optional<int> failed = testing::withoutExecutableMemoryFiles([&] {
        int failures = 0;
        for (const auto& [job, grantRequest] : {std::pair(&command, &commandRequest), std::pair(&executor, &executorRequest)}) {
            CorvaneError refused("", 0, "");
            try {
                useExecute(*job);
            } catch (const CorvaneError& error) {
                refused = error;
            }
            const bool spent = requesterExactUseGrantLedger().state(RequesterExactUseGrantLedger::proofDigest(
                                   *grantRequest)) != GrantState::pending;
            failures += refused.domain() != process::kChildProcessErrorDomain || refused.code() != EACCES ||
                        refused.description() != process::kMemoryFilesNotExecutable || spent;
        }
        return failures;
    });
    if (!failed) GTEST_SKIP() << "this kernel has no vm.memfd_noexec";
    EXPECT_EQ(*failed, 0) << "jobs that failed otherwise, or spent their grant";
}

}  // namespace
}  // namespace corvane
