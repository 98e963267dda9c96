/*
 * Tests how a payload from the core that answers a request sent by this process turns into an
 * authorized payload with an exact-use proof, and which payloads are refused. The fixture first
 * registers a pending request, then builds the payload that echoes its proof and digest; helpers
 * shape it as an in-app, worker or run-bundle delivery. The payload goes through
 * helperAuthorizedExactUsePayload, and accepted results are then checked with
 * useVerifyExactUseProof. The grant ledger, the stored lifecycle record, custody and a manual
 * clock are shared state, so the order of registering, moving the clock and consuming matters
 * within a test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/core_channel/native_exact_use_proof.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/exact_use/exact_use_proof_verification.hpp"
#include "actuator/exact_use/execution_destination.hpp"
#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/extension_admission.hpp"
#include "platform/paths/paths.hpp"
#include "tests/support/browser_admission_kit.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/pending_grant_kit.hpp"
#include "tests/support/protected_package_kit.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;
using Requirement = std::shared_ptr<const RequesterBrowserAdmissionRequirement>;

// The refusals of helperAuthorizedExactUsePayload tested here share this one text, so a failing
// case cannot be told by its error. That is why a case starts from an acceptable delivery and
// breaks one thing in it.
constexpr const char* kProofRefused = "CorvaneRequesterLifecycle#1";
const std::string kInAppOrigin = "https://in-app.example";

// A delivery that answers a request this process sent: custody whose exact-use state names the
// lifecycle record's machine key, the request proof registered pending, and the core's payload
// echoing it.
class NativeExactUseProof : public ::testing::Test {
protected:
    // The grant kit comes first because its lifecycle record supplies the machine id, public key
    // and fingerprint that are then copied into the custody state. Without the copy, custody and
    // lifecycle record would name different machines and the deliveries meant to succeed could
    // not.
    void SetUp() override {
        grants.emplace(custody);
        Json state = custody.state();
        state["seeded_machine_id"] = grants->lifecycle["seeded_machine_id"];
        state["machine_identity_public_key"] = grants->lifecycle["machine_identity_public_key"];
        state["machine_identity_key_fingerprint"] = machineKeyFingerprint(grants->lifecycle);
        saveUseState(state);
        paths::ensureDirectory(home.applicationSupport() + "/DevTools Chrome Profile", 0700);
        // Chrome writes this file with the debugging port on the first line and the browser's
        // socket path on the second. The 9222 here is the port the in-app test expects back in
        // resolved_cdp_endpoint.
        testing::writeTextFile(home.applicationSupport() + "/DevTools Chrome Profile/DevToolsActivePort",
                               "9222\n/devtools/browser/kit\n");
    }

    // Registers the request for `binding` (its proof changed by `requestChanges`) and gives the
    // core's payload for it, with `delivery`.
    Json delivery(const Json& binding, const Json& fields, const Json& requestChanges = Json::object()) {
        // Set before registerRequest, which gets no binding as an argument and has to take it from
        // the kit.
        grants->requestBinding = binding;
        Json named{{"seeded_machine_id", grants->lifecycle["seeded_machine_id"]},
                   {"machine_key_fingerprint", machineKeyFingerprint(grants->lifecycle)},
                   {"requester_profile_id", "profile_1"},
                   {"requester_actor_id", "actor_1"}};
        // The changes overwrite the defaults before registration, so the ledger and the payload
        // agree on the altered proof. With machine_key_fingerprint set to 64 times 'f', for
        // example, the echo is faithful and just the comparison with the lifecycle record can
        // fail.
        named.update(requestChanges);
        // A random nonce keeps several deliveries in one test apart as separate pending requests.
        // The member holds the latest proof only, so a test that reads it must do so before it
        // builds another delivery.
        request = grants->registerRequest(randomNonceHex(), named);
        // A delivery without a destination context still carries a hash, that of an empty object;
        // this is the case for the in-app and run-bundle payloads.
        Json destination = fields.value("destination_context", Json::object());
        Json payload{{"native_machine_request_proof", request},
                     {"native_machine_request_proof_sha256", RequesterExactUseGrantLedger::proofDigest(request)},
                     {"local_channel_actor_profile_id", "profile_1"},
                     {"local_channel_actor_id", "actor_1"},
                     {"request_id", "req_1"},
                     {"requester_runtime_digest", std::string(64, 'a')},
                     {"expires_at_epoch_ms", clock.nowMilliseconds() + 60000},
                     {"destination_context_hash", useSHA256(destination)}};
        // Merged last, so a key in fields wins over the defaults above. The destination hash was
        // taken from the same fields and therefore still matches the context that is merged here.
        payload.update(fields);
        return payload;
    }

    // The action and the origin stand both in the registered request body and in the delivered
    // payload, and the two sides must agree. It carries no package sources, because a generated
    // password needs no stored one, and so the proof lists no package uses.
    Json inAppGeneration(const Json& requestChanges = Json::object()) {
        return delivery(Json{{"path", "/v1/vault/secret-actions/browser-password"},
                             {"body", {{"action", "generate_password"}, {"browser_context", {{"top_level_origin", kInAppOrigin}}}}}},
                        Json{{"delivery_action", "browser_secret_runner"},
                             {"browser_action", "generate_password"},
                             {"expected_context", {{"driver", "codex_in_app_browser"}, {"top_level_origin", kInAppOrigin}}},
                             {"target_metadata", {{"browser_actuator_capability", "codex_in_app_browser"}}}},
                        requestChanges);
    }

    // An in-app delivery of `action` with the current password of an item for the page's site,
    // its package sources at the top level of the payload.
    Json inAppWithCurrentPassword(const std::string& action) {
        // Item id, revision and field name are read from this spec again further down, so the
        // payload names the same item that was sealed into the package.
        testing::ProtectedPackageSpec spec;
        spec.packageID = "pkg_current";
        const Json package = testing::sealProtectedPackage(spec, custody);
        Json revision = testing::revisionPayloadFor(package, custody, testing::RevisionWriter::authorizerDevice);
        // Has to be set before signRevisionProof below, because the proof is made over the
        // revision as it stands at that call; a site added later would not be covered.
        revision["safe_metadata"] = Json{{"site", kInAppOrigin}};
        Json fields = testing::packageUseSources(package, revision, testing::signRevisionProof(revision, custody), custody);
        fields.update(Json{{"delivery_action", "browser_secret_runner"},
                           {"browser_action", action},
                           {"item_id", spec.itemID},
                           {"item_revision", spec.itemRevision},
                           {"field_name", spec.fieldName},
                           {"expected_context", {{"driver", "codex_in_app_browser"}, {"top_level_origin", kInAppOrigin}}},
                           {"target_metadata", {{"browser_actuator_capability", "codex_in_app_browser"}}}});
        return delivery(Json{{"path", "/v1/vault/secret-actions/browser-password"},
                             {"body", {{"action", action}, {"browser_context", {{"top_level_origin", kInAppOrigin}}}}}},
                        fields);
    }

    // Asks for the same thing as the in-app generation but names the chrome_extension driver and
    // an exact channel, window, tab, frame and form session. That destination is hashed into the
    // payload, and a verifier has to be given the same object as the observed destination.
    Json workerGeneration() {
        Json destination{{"browser_channel_id", "chan_1"}, {"form_session_id", "form_1"}, {"frame_id", 0},
                         {"frame_origin", kInAppOrigin},   {"frame_url", kInAppOrigin + "/new"},
                         {"page_url", kInAppOrigin + "/new"}, {"tab_id", 7}, {"top_level_origin", kInAppOrigin},
                         {"window_id", 1}};
        return delivery(Json{{"path", "/v1/vault/secret-actions/browser-password"},
                             {"body", {{"action", "generate_password"}, {"browser_context", {{"top_level_origin", kInAppOrigin}}}}}},
                        Json{{"delivery_action", "browser_secret_runner"},
                             {"browser_action", "generate_password"},
                             {"expected_context", {{"driver", "chrome_extension"}, {"top_level_origin", kInAppOrigin}}},
                             {"destination_context", destination}});
    }

    // Item, revision and field are the same for each call, so two bindings are told apart by name,
    // package and variable. The variable comes from the package id: "pkg_db" gives SECRET_pkg_db.
    Json binding(const std::string& name, const std::string& packageID) const {
        testing::ProtectedPackageSpec spec;
        spec.packageID = packageID;
        Json entry = testing::sealedPackageUseSources(spec, custody);
        entry.update(Json{{"binding_name", name}, {"item_id", "item_kit"}, {"field_name", "password"},
                          {"env_var", "SECRET_" + packageID}, {"item_revision", 3}});
        return entry;
    }

    // The list order is DB_PASSWORD, then API_TOKEN with blanks around it. Sorting by trimmed name
    // reverses that order, which lets a test tell the order of the proof from the order of the
    // list.
    Json runBundle() {
        Json db = binding("DB_PASSWORD", "pkg_db");
        Json api = binding(" API_TOKEN ", "pkg_api");
        // The request could name just these four keys; the delivered entry has the sealed package
        // and its proofs as well. The name is copied with its blanks, so request and delivery hold
        // the same text.
        auto requested = [](const Json& entry) {
            Json asked;
            for (const char* key : {"binding_name", "item_id", "field_name", "env_var"}) asked[key] = entry[key];
            return asked;
        };
        // One descriptor goes into both the request body and the payload, so the two cannot drift
        // apart when it is edited.
        Json descriptor{{"argv", {"deploy"}}};
        return delivery(Json{{"path", "/v1/vault/secret-actions/run-bundles"},
                             {"body", {{"delivery_target_id", "target_1"}, {"command", "deploy"},
                                       {"working_directory", "/srv"}, {"command_descriptor", descriptor},
                                       {"bindings", {requested(db), requested(api)}}}}},
                        Json{{"delivery_action", "run_bundle"}, {"delivery_target_id", "target_1"},
                             {"command", "deploy"}, {"working_directory", "/srv"},
                             {"command_descriptor", descriptor}, {"env_bindings", {db, api}}});
    }

    // Gives the error text, or an empty string when the payload is accepted; the authorized result
    // is dropped. A null requirement stands for a delivery without a browser admission, as with
    // in-app and run-bundle payloads.
    static std::string refusal(const Json& payload, const std::string& jobID = "job_1",
                               const Requirement& requirement = nullptr) {
        return thrownError([&] { helperAuthorizedExactUsePayload(payload, jobID, requirement); });
    }
    // Verifies under the fixed job id "job_1", so the payload must have been authorized for that
    // job. An empty result means the proof holds; a worker delivery also needs its destination
    // context as the observed one.
    static std::string verified(const Json& authorized, const std::optional<Json>& observed = std::nullopt) {
        return thrownError([&] { useVerifyExactUseProof(authorized, "job_1", observed); });
    }

    // Members are built in this order and destroyed in reverse, so the clock and the home
    // directory are in place before custody is made and outlast it. The grant kit is optional
    // because it is built in SetUp and replaced when a test changes the lifecycle record.
    testing::InstalledManualClock clock;
    testing::TemporaryHome home;
    testing::ExactUseCustodyKit custody;
    std::optional<testing::PendingGrantKit> grants;
    Json request;
};

TEST_F(NativeExactUseProof, AnInAppDeliveryComesBackAuthorizedWithItsControllerDestination) {
    const Json payload = inAppGeneration();
    Json before = payload;
    Json authorized = helperAuthorizedExactUsePayload(payload, "job_1", nullptr);
    EXPECT_EQ(authorized["browser_controller_destination"], corvaneResolvedBrowserControllerDestination(payload));
    EXPECT_EQ(authorized["browser_controller_destination"]["resolved_cdp_endpoint"]["port"], 9222);
    const Json& proof = authorized["exact_use_proof"];
    // The digest covers the whole proof object, so a change to one of its fields also breaks this
    // value.
    EXPECT_EQ(authorized["exact_use_proof_sha256"], useSHA256(proof));
    // Opening requests exist for stored secrets. Generating a password reads none, hence no
    // request here and an empty list of package uses in the proof.
    EXPECT_FALSE(authorized.contains("authorized_open_request"));
    EXPECT_EQ(proof["package_uses"], Json::array());
    EXPECT_FALSE(proof.contains("browser_admission"));
    EXPECT_EQ(proof["native_machine_request_proof_sha256"], RequesterExactUseGrantLedger::proofDigest(request));
    EXPECT_EQ(proof["helper_session_epoch"], requesterHelperSessionEpoch());
    // The payload's own expiry is the nearest limit here: 60000 ms lies below the proof lifetime
    // of 120000 ms.
    EXPECT_EQ(proof["expires_at_epoch_ms"], clock.nowMilliseconds() + 60000);
    EXPECT_EQ(verified(authorized), "");
    // Authorizing and verifying without a browser requirement leave the grant as it was. Using it
    // up is a separate step on the ledger, shown by the consume call in the refusal test.
    EXPECT_EQ(requesterExactUseGrantLedger().state(RequesterExactUseGrantLedger::proofDigest(request)),
              RequesterExactUseGrantLedger::GrantState::pending)
        << "nothing consumed";
    EXPECT_EQ(payload, before) << "the caller's payload is untouched";

    // A delivery whose own expiry lies beyond the proof lifetime is cut to it.
    Json later = inAppGeneration();
    later["expires_at_epoch_ms"] = clock.nowMilliseconds() + 900000;
    // The delivery asks for 900000 ms and gets 120000 ms, while the 60000 ms above passed
    // unchanged: the smaller value wins.
    EXPECT_EQ(helperAuthorizedExactUsePayload(later, "job_1", nullptr)["exact_use_proof"]["expires_at_epoch_ms"],
              clock.nowMilliseconds() + 120000);
}

TEST_F(NativeExactUseProof, ARunBundleGetsOneOpenRequestPerBindingInListOrder) {
    Json authorized = helperAuthorizedExactUsePayload(runBundle(), "job_1", nullptr);
    const Json& uses = authorized["exact_use_proof"]["package_uses"];
    ASSERT_EQ(uses.size(), 2U);
    // The proof sorts its uses by trimmed name, so " API_TOKEN " comes first and without its
    // blanks.
    EXPECT_EQ(uses[0]["binding_name"], "API_TOKEN");
    EXPECT_EQ(uses[1]["binding_name"], "DB_PASSWORD");
    EXPECT_EQ(uses[0].size(), 9U);
    const Json& bindings = authorized["env_bindings"];
    // The bindings keep the order of the delivery, so index 0 is DB_PASSWORD here and API_TOKEN in
    // the proof. Match the two lists by binding_name, not by index.
    EXPECT_EQ(bindings[0]["authorized_open_request"]["binding_name"], "DB_PASSWORD");
    EXPECT_EQ(bindings[1]["authorized_open_request"]["binding_name"], "API_TOKEN");
    EXPECT_EQ(bindings[1]["authorized_open_request"].size(), 11U);
    // The open request carries the full proof and not just its digest, so it can be checked apart
    // from the payload around it.
    EXPECT_EQ(bindings[1]["authorized_open_request"]["exact_use_proof"], authorized["exact_use_proof"]);
    EXPECT_EQ(verified(authorized), "");
}

TEST_F(NativeExactUseProof, AWorkerDeliveryIsBoundToItsBrowserAndCarriesItsAdmission) {
    auto admission = testing::normalChromeAdmission();
    // The requirement pairs an admission with a callback that gives the current one. Here both are
    // the same admission, so the browser counts as still admitted whenever it is asked.
    Requirement requirement = std::make_shared<RequesterBrowserAdmissionRequirement>(
        admission, [admission] { return std::optional<RequesterBrowserExtensionAdmission>(admission); });
    Json payload = workerGeneration();
    Json authorized = helperAuthorizedExactUsePayload(payload, "job_1", requirement);
    EXPECT_EQ(authorized["exact_use_proof"]["browser_admission"], requirement->expectedBinding());
    EXPECT_EQ(verified(authorized, payload["destination_context"]), "");
    // Unlike the in-app case, authorizing with a requirement moves the grant from pending to
    // bound. The next line depends on this: the same payload without the requirement is now
    // refused.
    EXPECT_EQ(requesterExactUseGrantLedger().state(RequesterExactUseGrantLedger::proofDigest(request)),
              RequesterExactUseGrantLedger::GrantState::bound);
    EXPECT_EQ(refusal(payload), kProofRefused) << "a poller's signing of a grant bound to a browser";

    // After signing, any change of what the proof binds is the verifier's refusal.
    Json otherJob = authorized;
    // Only the copy inside the proof changes. It then disagrees with the "job_1" that verified
    // passes in and with the stored digest, and the verifier answers with its own code instead of
    // kProofRefused.
    otherJob["exact_use_proof"]["job_id"] = "job_2";
    EXPECT_EQ(verified(otherJob, payload["destination_context"]), "CorvaneExactUse#38");
}

TEST_F(NativeExactUseProof, RefusesADeliveryThatDoesNotAnswerAPendingRequest) {
    auto changed = [](Json payload, const std::function<void(Json&)>& edit) {
        edit(payload);
        return payload;
    };
    // Registered before the refused cases run and served after them, which shows that a refusal
    // does not use up another pending request.
    Json fresh = inAppGeneration();
    // The cases are functions so that a delivery is registered when its turn comes, each from a
    // valid start. Some sit on a boundary: an expiry equal to the current time is already too
    // late, and a request id of two blanks counts as empty. For "another action than asked" the
    // request says generate_password and the payload capture_secret.
    const std::vector<std::pair<const char*, std::function<Json()>>> refused{
        {"no request proof", [&] { return changed(inAppGeneration(), [](Json& p) { p.erase("native_machine_request_proof"); }); }},
        {"a request proof changed", [&] { return changed(inAppGeneration(), [](Json& p) { p["native_machine_request_proof"]["request_nonce"] = "other"; }); }},
        {"a request proof digest off", [&] { return changed(inAppGeneration(), [](Json& p) { p["native_machine_request_proof_sha256"] = std::string(64, '0'); }); }},
        {"another actor", [&] { return changed(inAppGeneration(), [](Json& p) { p["local_channel_actor_id"] = "actor_2"; }); }},
        {"another profile", [&] { return changed(inAppGeneration(), [](Json& p) { p["local_channel_actor_profile_id"] = "profile_2"; }); }},
        {"a destination hash off", [&] { return changed(inAppGeneration(), [](Json& p) { p["destination_context_hash"] = std::string(64, '0'); }); }},
        {"an empty request id", [&] { return changed(inAppGeneration(), [](Json& p) { p["request_id"] = "  "; }); }},
        {"no expiry", [&] { return changed(inAppGeneration(), [](Json& p) { p.erase("expires_at_epoch_ms"); }); }},
        {"an expiry now", [&] { return changed(inAppGeneration(), [&](Json& p) { p["expires_at_epoch_ms"] = clock.nowMilliseconds(); }); }},
        {"another action than asked", [&] { return changed(inAppGeneration(), [](Json& p) { p["browser_action"] = "capture_secret"; }); }},
        {"an unknown delivery action", [&] { return changed(inAppGeneration(), [](Json& p) { p["delivery_action"] = "shell"; }); }},
        {"run bindings that are not a list", [&] { return changed(runBundle(), [](Json& p) { p["env_bindings"] = "db"; }); }},
        {"a binding without its package", [&] { return changed(runBundle(), [](Json& p) { p["env_bindings"][0].erase("secret_package"); }); }},
    };
    for (const auto& [name, make] : refused) EXPECT_EQ(refusal(make()), kProofRefused) << name;
    EXPECT_EQ(refusal(fresh, ""), kProofRefused) << "an empty job id";

    Json consumed = inAppGeneration();
    Json proof = helperAuthorizedExactUsePayload(consumed, "job_1", nullptr)["exact_use_proof"];
    // The ledger's reference is rebuilt from the proof. The request digest goes in under the
    // shorter key proof_sha256, and the other five values keep their names.
    Json grant{{"proof_sha256", proof["native_machine_request_proof_sha256"]}};
    for (const char* key : {"request_nonce", "helper_session_epoch", "profile_store_generation", "profile_store_sha256",
                            "pending_expires_at_epoch_ms"}) {
        grant[key] = proof[key];
    }
    // An assertion that stops the test, because after a failed consume the next check would look
    // at a grant that is still pending.
    ASSERT_TRUE(requesterExactUseGrantLedger().consume(ExactUseGrantReference::fromJson(grant), std::nullopt));
    EXPECT_EQ(refusal(consumed), kProofRefused) << "a grant already consumed";
    EXPECT_EQ(refusal(fresh), "") << "the earlier refusals left it pending";
}

TEST_F(NativeExactUseProof, ALoginOrAPasswordChangeMayOpenTheCurrentPasswordAndNothingElse) {
    for (const std::string action : {"login", "change_password"}) {
        const Json payload = inAppWithCurrentPassword(action);
        const Json authorized = helperAuthorizedExactUsePayload(payload, "job_1", nullptr);
        const Json& proof = authorized["exact_use_proof"];
        // The list holds exactly one use, the one derived from the payload's own package sources
        // under the name current_password. A run bundle takes its names from its bindings instead.
        EXPECT_EQ(proof["package_uses"], Json::array({nativeExactPackageUse(payload, "current_password")})) << action;
        EXPECT_EQ(proof["package_uses"][0]["package_id"], "pkg_current") << action;
        EXPECT_EQ(proof["package_uses"][0]["vault_id"], custody.certificates.vaultID) << action;
        const Json& open = authorized["authorized_open_request"];
        EXPECT_EQ(open.size(), 11U) << action;
        EXPECT_EQ(open["binding_name"], "current_password") << action;
        EXPECT_EQ(open["package"], payload["secret_package"]) << action;
        EXPECT_EQ(open["revision_proof"], payload["revision_proof"]) << action;
        EXPECT_EQ(open["exact_use_proof"], proof) << action;
        EXPECT_EQ(open["exact_use_proof_sha256"], authorized["exact_use_proof_sha256"]) << action;
        EXPECT_EQ(verified(authorized), "") << action;
    }

    // The same delivery answering a request for a generated password opens nothing.
    Json asked = inAppWithCurrentPassword("login");
    // The registered request still asks for login and only the delivered action is edited, so the
    // two disagree although the package sources are intact.
    asked["browser_action"] = "generate_password";
    EXPECT_EQ(refusal(asked), kProofRefused) << "not the action that was asked for";
}

TEST_F(NativeExactUseProof, TheRequestMustStillMatchTheActiveRecordAndItsProfileStore) {
    // These values go into the request before it is registered, so ledger and payload agree with
    // each other. What no longer fits is the active lifecycle record or its profile store, for
    // instance a generation one above the current one.
    const std::vector<std::pair<const char*, Json>> changes{
        {"another seeded machine", {{"seeded_machine_id", "seeded-machine-other"}}},
        {"another machine key", {{"machine_key_fingerprint", std::string(64, 'f')}}},
        {"another profile store generation", {{"profile_store_generation", grants->authority.profileStoreGeneration + 1}}},
        {"another profile store digest", {{"profile_store_sha256", std::string(64, 'e')}}},
    };
    for (const auto& [name, change] : changes) EXPECT_EQ(refusal(inAppGeneration(change)), kProofRefused) << name;

    // A profile approved between the request and its delivery changes the profile store the
    // request named.
    const Json asked = inAppGeneration();
    Json changed = grants->lifecycle;
    changed["approved_profiles"].push_back(Json{{"client_profile_id", "profile_2"}, {"local_channel_actor_id", "actor_2"},
                                                {"status", "active"}});
    // The request above was registered against the store as it was before this write. Storing
    // first would let the request name the new store and the refusal below would not occur.
    storeRequesterLifecycleRecordAtomically(changed);
    EXPECT_EQ(refusal(asked), kProofRefused) << "a profile installed meanwhile";

    // A request made under the store as it is now is served.
    grants.emplace(changed);
    // The rebuilt kit makes the request name the changed store. The machine fields were copied
    // along with the record, so they still match the custody state saved in SetUp.
    EXPECT_EQ(refusal(inAppGeneration()), "");
}

TEST_F(NativeExactUseProof, TheProofExpiresWithThePendingRequestAtTheLatest) {
    const std::int64_t requestedAt = clock.nowMilliseconds();
    Json payload = inAppGeneration();
    clock->advanceMilliseconds(setupLifecyclePendingMaxAgeMillis - 10000);
    // Moves the delivery's expiry to 60000 ms from the advanced clock, while the pending request
    // has 10000 ms left. The nearest limit wins, so the proof ends with the pending request and
    // not 50000 ms after it.
    payload["expires_at_epoch_ms"] = clock.nowMilliseconds() + 60000;
    const Json proof = helperAuthorizedExactUsePayload(payload, "job_1", nullptr)["exact_use_proof"];
    EXPECT_EQ(proof["pending_expires_at_epoch_ms"], requestedAt + setupLifecyclePendingMaxAgeMillis);
    EXPECT_EQ(proof["expires_at_epoch_ms"], requestedAt + setupLifecyclePendingMaxAgeMillis);

    // The clock now stands exactly at the end of the pending request, which already counts as
    // expired. The payload itself would be valid for another 50000 ms, so its own expiry cannot be
    // the reason.
    clock->advanceMilliseconds(10000);
    EXPECT_EQ(refusal(payload), kProofRefused) << "the pending request has expired";
}

}  // namespace
}  // namespace corvane
