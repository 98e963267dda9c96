#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "actuator/custody/exact_use_state.hpp"
#include "actuator/exact_use/exact_use_proof_verification.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/paths/paths.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/exact_use_proof_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/protected_package_kit.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

constexpr const char* kRefused = "CorvaneExactUse#38";

Json destinationContext() {
    return Json{{"browser_channel_id", "chan_1"},  {"form_session_id", "form_1"},
                {"frame_id", 0},                   {"frame_origin", "https://login.example"},
                {"frame_url", "https://login.example/sign-in"}, {"page_url", "https://login.example/sign-in"},
                {"tab_id", 7},                     {"top_level_origin", "https://login.example"},
                {"window_id", Json{{"index", 1}, {"screen", "main"}}}};
}

class ExactUseProofVerification : public ::testing::Test {
protected:
    void SetUp() override {
        custody.install();
        paths::ensureDirectory(home.applicationSupport() + "/DevTools Chrome Profile", 0700);
        writePort(9222);
    }

    void writePort(int port) const {
        testing::writeTextFile(home.applicationSupport() + "/DevTools Chrome Profile/DevToolsActivePort",
                               std::to_string(port) + "\n/devtools/browser/kit\n");
    }

    Json common(const char* action, const Json& destination) const {
        return Json{{"delivery_action", action},
                    {"local_channel_actor_profile_id", "profile_1"},
                    {"local_channel_actor_id", "actor_1"},
                    {"request_id", "req_1"},
                    {"requester_runtime_digest", std::string(64, 'a')},
                    {"expires_at_epoch_ms", clock.nowMilliseconds() + 600000},
                    {"destination_context", destination},
                    {"destination_context_hash", useSHA256(destination)}};
    }
    Json sources(const std::string& packageID) const {
        testing::ProtectedPackageSpec spec;
        spec.packageID = packageID;
        return testing::sealedPackageUseSources(spec, custody);
    }

    // A run bundle with two bindings, written in reverse name order.
    Json runBundle() const {
        Json payload = common("run_bundle", Json::object());
        payload["command"] = Json::array({"/usr/bin/env"});
        payload["working_directory"] = "/tmp";
        Json db = sources("pkg_db");
        db["binding_name"] = "DB_PASSWORD";
        Json api = sources("pkg_api");
        api["binding_name"] = " API_TOKEN ";
        payload["env_bindings"] = Json::array({db, api});
        return kit.authorize(payload, "job_1");
    }
    // A login through the browser worker: admission binding in the proof, an observed context.
    Json workerLogin(const Json& destination = destinationContext()) {
        Json payload = common("browser_secret_runner", destination);
        payload["browser_action"] = "login";
        payload["expected_context"] = Json{{"driver", "chrome_extension"}};
        payload.update(sources("pkg_login"));
        kit.browserAdmission = testing::browserAdmissionBinding();
        Json authorized = kit.authorize(payload, "job_1");
        kit.browserAdmission.reset();
        return authorized;
    }
    // A password generation in the in-app browser, driven through the controller profile.
    Json inAppGenerate() const {
        Json payload = common("browser_secret_runner", Json{{"page_url", "https://in-app.example"}});
        payload["browser_action"] = "generate_password";
        payload["expected_context"] = Json{{"driver", "codex_in_app_browser"}};
        payload["target_metadata"] = Json{{"browser_actuator_capability", "codex_in_app_browser"}};
        return kit.authorize(payload, "job_1");
    }

    std::string verify(const Json& payload, const std::string& jobID = "job_1",
                       const std::optional<Json>& observed = std::nullopt) const {
        return thrownError([&] {
            Json proof = useVerifyExactUseProof(payload, jobID, observed);
            if (proof != payload["exact_use_proof"]) throw CorvaneError("Test", 1, "another proof returned");
        });
    }

    testing::InstalledManualClock clock;
    testing::TemporaryHome home;
    testing::ExactUseCustodyKit custody;
    testing::ExactUseProofKit kit{custody};
};

TEST_F(ExactUseProofVerification, AcceptsTheProofOfEachDestinationKind) {
    Json bundle = runBundle();
    EXPECT_EQ(verify(bundle), "");
    // Both lists are compared in binding-name order, so the order of the bindings does not matter.
    Json reversed = bundle;
    std::reverse(reversed["env_bindings"].begin(), reversed["env_bindings"].end());
    EXPECT_EQ(verify(reversed), "");
    EXPECT_EQ(verify(workerLogin(), "job_1", destinationContext()), "");
    EXPECT_EQ(verify(inAppGenerate()), "");
    // The proof's job id is trimmed, the caller's is not.
    Json spacedJob = kit.reissued(bundle, [](Json& body) { body["job_id"] = " job_1 "; });
    EXPECT_EQ(verify(spacedJob), "");
    EXPECT_EQ(verify(bundle, " job_1"), kRefused);
    EXPECT_EQ(verify(kit.reissued(bundle, [](Json& body) { body["job_id"] = ""; }), ""), kRefused);
}

TEST_F(ExactUseProofVerification, RefusesEveryChangeToTheSignedProof) {
    Json bundle = runBundle();
    const Json& proof = bundle["exact_use_proof"];
    // The keys this verifier ties to the payload, the state or the clock; the others (the pending
    // grant's values) are the grant ledger's to compare, so only their signature protects them here.
    const std::set<std::string> boundHere{
        "type", "version", "purpose", "seeded_machine_id", "machine_key_fingerprint", "requester_profile_id",
        "requester_actor_id", "job_id", "request_id", "delivery_action", "destination_context_sha256",
        "execution_destination_sha256", "requester_runtime_digest", "package_uses", "issued_at_epoch_ms",
        "expires_at_epoch_ms", "pending_expires_at_epoch_ms"};
    auto changedValue = [&](const std::string& key) -> Json {
        const Json& value = proof[key];
        if (key == "issued_at_epoch_ms") return value.get<std::int64_t>() + 5001 + 130000;
        if (key == "expires_at_epoch_ms") return value.get<std::int64_t>() + 200000;
        if (key == "pending_expires_at_epoch_ms") return proof["expires_at_epoch_ms"].get<std::int64_t>() - 1;
        if (key == "package_uses") return Json::array({value[0]});
        if (value.is_number()) return value.get<std::int64_t>() + 1;
        return value.get<std::string>() + "x";
    };
    for (auto it = proof.begin(); it != proof.end(); ++it) {
        const std::string key = it.key();
        if (key == "machine_signature") continue;
        Json unsigned_ = proof;
        unsigned_[key] = changedValue(key);
        EXPECT_EQ(verify(testing::ExactUseProofKit::withProof(bundle, unsigned_)), kRefused) << key << " changed";
        EXPECT_EQ(verify(kit.reissued(bundle, [&](Json& body) { body.erase(key); })), kRefused) << key << " missing";
        if (boundHere.count(key) != 0) {
            EXPECT_EQ(verify(kit.reissued(bundle, [&](Json& body) { body[key] = changedValue(key); })), kRefused)
                << key << " changed and signed again";
        }
    }
    EXPECT_EQ(proof.size(), 23U);
    EXPECT_EQ(verify(kit.reissued(bundle, [](Json& body) { body["note"] = "x"; })), kRefused) << "extra key";
    EXPECT_EQ(verify(kit.reissued(bundle, [](Json& body) { body.erase("type"); body["note"] = "x"; })), kRefused)
        << "one key swapped for another";

    auto withSignatureBlock = [&](const std::function<void(Json&)>& edit) {
        Json changed = proof;
        edit(changed["machine_signature"]);
        return testing::ExactUseProofKit::withProof(bundle, changed);
    };
    Json unsignedBody = proof;
    unsignedBody.erase("machine_signature");
    const std::vector<std::pair<const char*, Json>> signatures{
        {"missing signature block", testing::ExactUseProofKit::withProof(bundle, unsignedBody)},
        {"fourth signature key", withSignatureBlock([](Json& block) { block["key_version"] = 1; })},
        {"signature block a text", withSignatureBlock([](Json& block) { block = "sig"; })},
        {"another algorithm", withSignatureBlock([](Json& block) { block["key_algorithm"] = "ml_dsa_87"; })},
        {"another key fingerprint", withSignatureBlock([](Json& block) { block["key_fingerprint"] = std::string(64, '0'); })},
        {"signature in the URL alphabet", withSignatureBlock([](Json& block) {
             std::string text = block["signature"];
             for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
             block["signature"] = text;
         })},
        {"signature over the proof with its block inside", withSignatureBlock([&](Json& block) {
             Json inside = unsignedBody;
             inside["machine_signature"] = block;
             block["signature"] = standardBase64Encode(custody.signAsMachine(canonicalJSONData(inside)));
         })},
        {"signature over non-canonical bytes", withSignatureBlock([&](Json& block) {
             block["signature"] = standardBase64Encode(custody.signAsMachine(bytesOf(unsignedBody.dump(1))));
         })},
        {"signature by another machine key", withSignatureBlock([&](Json& block) {
             crypto::MlDsa65KeyPair other = crypto::mlDsa65GenerateKeyPair();
             block["signature"] = standardBase64Encode(crypto::mlDsa65Sign(other.secretKey, canonicalJSONData(unsignedBody)));
         })},
    };
    for (const auto& [name, payload] : signatures) EXPECT_EQ(verify(payload), kRefused) << name;
}

TEST_F(ExactUseProofVerification, TiesTheProofToThePayloadAndEveryOpenRequest) {
    Json bundle = runBundle();
    auto edited = [&](const std::function<void(Json&)>& edit) {
        Json payload = bundle;
        edit(payload);
        return payload;
    };
    const std::vector<std::pair<const char*, Json>> refused{
        {"proof hash of other bytes", edited([](Json& p) { p["exact_use_proof_sha256"] = std::string(64, '0'); })},
        {"proof hash in upper case", edited([](Json& p) {
             std::string hash = p["exact_use_proof_sha256"];
             for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p["exact_use_proof_sha256"] = hash;
         })},
        {"proof not an object", edited([](Json& p) { p["exact_use_proof"] = "proof"; })},
        {"another profile", edited([](Json& p) { p["local_channel_actor_profile_id"] = "profile_2"; })},
        {"another actor", edited([](Json& p) { p["local_channel_actor_id"] = "actor_2"; })},
        {"another request", edited([](Json& p) { p["request_id"] = "req_2"; })},
        {"another runtime", edited([](Json& p) { p["requester_runtime_digest"] = std::string(64, 'b'); })},
        {"another command", edited([](Json& p) { p["command"] = Json::array({"/bin/sh"}); })},
        {"a destination key added", edited([](Json& p) { p["title"] = "added"; })},
        {"another destination", edited([](Json& p) {
             p["destination_context"] = Json{{"page_url", "x"}};
             p["destination_context_hash"] = useSHA256(p["destination_context"]);
         })},
        {"destination hash alone changed", edited([](Json& p) { p["destination_context_hash"] = useSHA256(Json{{"a", 1}}); })},
        {"a binding dropped", edited([](Json& p) { p["env_bindings"].erase(p["env_bindings"].begin()); })},
        {"a package swapped", edited([&](Json& p) {
             Json other = sources("pkg_other");
             other["binding_name"] = "DB_PASSWORD";
             Json& request = p["env_bindings"][0]["authorized_open_request"];
             request["package"] = other["secret_package"];
             request["package_sha256"] = useSHA256(other["secret_package"]);
         })},
        {"one request carrying another proof", edited([&](Json& p) {
             Json other = kit.reissued(bundle, [](Json& body) { body["request_id"] = "req_1 "; });
             p["env_bindings"][1]["authorized_open_request"] = other["env_bindings"][1]["authorized_open_request"];
         })},
        {"one request with another proof hash", edited([](Json& p) {
             p["env_bindings"][0]["authorized_open_request"]["exact_use_proof_sha256"] = std::string(64, '1');
         })},
    };
    for (const auto& [name, payload] : refused) EXPECT_EQ(verify(payload), kRefused) << name;

    // Malformed open requests are reported as such, before any later check could refuse.
    Json malformed = edited([](Json& p) {
        p["env_bindings"][0]["authorized_open_request"]["extra"] = 1;
        p["request_id"] = "req_other";
    });
    EXPECT_EQ(verify(malformed), "CorvaneExactUse#37");
}

TEST_F(ExactUseProofVerification, HoldsTheProofToItsTimeWindow) {
    Json bundle = runBundle();
    const std::int64_t now = clock.nowMilliseconds();
    struct Case {
        const char* name;
        std::int64_t issued;
        std::int64_t expires;
        std::int64_t pending;
        bool accepted;
    };
    const std::int64_t far = now + 600000;
    const std::vector<Case> cases{
        {"issued at the skew limit", now + 5000, now + 6000, far, true},
        {"issued one before the skew limit", now + 4999, now + 6000, far, true},
        {"issued one after the skew limit", now + 5001, now + 6000, far, false},
        {"expires one after now", now - 1000, now + 1, far, true},
        {"expires now", now - 1000, now, far, false},
        {"expired one ago", now - 1000, now - 1, far, false},
        {"expires at the pending expiry", now, now + 1000, now + 1000, true},
        {"expires one before the pending expiry", now, now + 1000, now + 1001, true},
        {"expires one after the pending expiry", now, now + 1001, now + 1000, false},
        {"lifetime at the limit", now - 100000, now + 20000, far, true},
        {"lifetime one below the limit", now - 99999, now + 20000, far, true},
        {"lifetime one above the limit", now - 100001, now + 20000, far, false},
        {"lifetime beyond 64 bits", std::numeric_limits<std::int64_t>::min(), now + 20000, far, false},
        {"issued at the end of time", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max(), false},
    };
    for (const Case& c : cases) {
        Json payload = kit.reissued(bundle, [&](Json& body) {
            body["issued_at_epoch_ms"] = c.issued;
            body["expires_at_epoch_ms"] = c.expires;
            body["pending_expires_at_epoch_ms"] = c.pending;
        });
        EXPECT_EQ(verify(payload), c.accepted ? "" : kRefused) << c.name;
    }
    for (const char* key : {"issued_at_epoch_ms", "expires_at_epoch_ms", "pending_expires_at_epoch_ms"}) {
        EXPECT_EQ(verify(kit.reissued(bundle, [&](Json& body) { body[key] = std::to_string(now); })), kRefused)
            << key << " as text";
    }
    // The window moves with the clock, not with the proof.
    clock->advanceMilliseconds(120000);
    EXPECT_EQ(verify(bundle), kRefused);
}

TEST_F(ExactUseProofVerification, BindsABrowserWorkerActionToItsAdmissionAndTheObservedPage) {
    Json login = workerLogin();
    Json observed = destinationContext();
    EXPECT_EQ(verify(login, "job_1", observed), "");
    EXPECT_EQ(verify(login), kRefused) << "no observed context";
    Json unadmitted = kit.reissued(login, [](Json& body) { body.erase("browser_admission"); });
    EXPECT_EQ(verify(unadmitted, "job_1", observed), kRefused) << "no admission";

    for (std::string_view fieldView : useBrowserDestinationBindingFields) {
        std::string field(fieldView);
        Json missing = observed;
        missing.erase(field);
        EXPECT_EQ(verify(login, "job_1", missing), kRefused) << field << " not observed";
        Json differing = observed;
        differing[field] = Json{{"other", field}};
        EXPECT_EQ(verify(login, "job_1", differing), kRefused) << field << " observed differently";
        Json partial = destinationContext();
        partial.erase(field);
        EXPECT_EQ(verify(workerLogin(partial), "job_1", observed), kRefused) << field << " not in the destination";
    }
    Json textTab = observed;
    textTab["tab_id"] = "7";
    EXPECT_EQ(verify(login, "job_1", textTab), kRefused) << "tab id as text";
    Json reorderedWindow = observed;
    reorderedWindow["window_id"] = Json::parse(R"({"screen":"main","index":1})");
    reorderedWindow["unbound"] = "extra facts are not compared";
    EXPECT_EQ(verify(login, "job_1", reorderedWindow), "");

    auto admitted = [&](const std::function<void(Json&)>& edit) {
        return kit.reissued(login, [&](Json& body) { edit(body["browser_admission"]); });
    };
    auto redigested = [&](const std::function<void(Json&)>& edit) {
        return admitted([&](Json& binding) {
            edit(binding);
            binding.erase("admission_digest");
            binding["admission_digest"] = useSHA256(binding);
        });
    };
    const std::vector<std::pair<const char*, Json>> admissions{
        {"digest changed", admitted([](Json& b) { b["admission_digest"] = std::string(64, '0'); })},
        {"pid changed under the old digest", admitted([](Json& b) { b["browser_pid"] = 4243; })},
        {"start time changed under the old digest", admitted([](Json& b) { b["browser_start_epoch_nanoseconds"] = 1; })},
        {"pid 1", redigested([](Json& b) { b["browser_pid"] = 1; })},
        {"start time 0", redigested([](Json& b) { b["browser_start_epoch_nanoseconds"] = 0; })},
        {"start time missing", redigested([](Json& b) { b.erase("browser_start_epoch_nanoseconds"); })},
        {"another type", redigested([](Json& b) { b["type"] = "corvane.browser_extension_admission.v2"; })},
        {"version 2", redigested([](Json& b) { b["version"] = 2; })},
        {"scope a text", redigested([](Json& b) { b["artifact_scope"] = "scope"; })},
        {"an extra key", redigested([](Json& b) { b["note"] = 1; })},
    };
    for (const auto& [name, payload] : admissions) EXPECT_EQ(verify(payload, "job_1", observed), kRefused) << name;
    EXPECT_EQ(verify(redigested([](Json& b) { b["browser_pid"] = 2; }), "job_1", observed), "") << "pid 2";
}

TEST_F(ExactUseProofVerification, KeepsEachDestinationKindToItsOwnEvidence) {
    Json bundle = runBundle();
    EXPECT_EQ(verify(bundle, "job_1", destinationContext()), kRefused) << "run bundle with an observed context";
    Json admittedBundle = kit.reissued(bundle, [](Json& body) { body["browser_admission"] = testing::browserAdmissionBinding(); });
    EXPECT_EQ(verify(admittedBundle), kRefused) << "run bundle with an admission";

    Json inApp = inAppGenerate();
    EXPECT_EQ(verify(inApp, "job_1", destinationContext()), kRefused) << "in-app browser with an observed context";
    Json admittedInApp = kit.reissued(inApp, [](Json& body) { body["browser_admission"] = testing::browserAdmissionBinding(); });
    EXPECT_EQ(verify(admittedInApp), kRefused) << "in-app browser with an admission";
    Json withoutDestination = inApp;
    withoutDestination.erase("browser_controller_destination");
    EXPECT_EQ(verify(withoutDestination), kRefused) << "in-app browser without its controller destination";

    // The browser restarted on another port after the proof was signed.
    writePort(9333);
    EXPECT_EQ(verify(inApp), kRefused);
    writePort(9222);
    EXPECT_EQ(verify(inApp), "");
    std::remove((home.applicationSupport() + "/DevTools Chrome Profile/DevToolsActivePort").c_str());
    EXPECT_EQ(verify(inApp), "NSCocoaErrorDomain#260") << "the file error is passed on";
}

TEST_F(ExactUseProofVerification, NeedsActiveCustodyWithAUsableMachineKey) {
    Json bundle = runBundle();
    Json state = custody.state();
    state["state"] = "pending";
    saveUseState(state);
    EXPECT_EQ(verify(bundle), kRefused) << "custody not active";

    state = custody.state();
    state["machine_identity_public_key"] = standardBase64Encode(Bytes(32, 1));
    saveUseState(state);
    EXPECT_EQ(verify(bundle), "CorvaneCrypto#1") << "the key error is passed on";

    state = custody.state();
    state["machine_identity_public_key"] = "not base64";
    saveUseState(state);
    EXPECT_EQ(verify(bundle), kRefused);

    custody.install();
    EXPECT_EQ(verify(bundle), "");
}

TEST(BrowserDestinationBinding, ComparesTheNineFieldsByTheirCanonicalForm) {
    Json observed = destinationContext();
    EXPECT_TRUE(useBrowserDestinationBindingEqual(observed, destinationContext()));
    Json numberAsText = observed;
    numberAsText["frame_id"] = "0";
    EXPECT_FALSE(useBrowserDestinationBindingEqual(numberAsText, destinationContext()));
    Json nullField = observed;
    nullField["form_session_id"] = nullptr;
    EXPECT_FALSE(useBrowserDestinationBindingEqual(nullField, destinationContext()));
    EXPECT_TRUE(useBrowserDestinationBindingEqual(nullField, nullField)) << "present as null on both sides";
    Json unwritable = observed;
    unwritable["page_url"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(thrownError([&] { useBrowserDestinationBindingEqual(unwritable, unwritable); }), "CorvaneJSON#1");
}

}  // namespace
}  // namespace corvane
