/*
 * Builds the state a browser release needs: installed custody, a pending grant bound to a browser
 * admission, and a payload authorized under that grant. SetUp installs custody before it creates
 * the grant kit from it. A test then passes a payload from workerPayload to authorizeForWorker,
 * which registers the grant, binds the browser and authorizes, in that order. The request proof of
 * the latest call stays in the fixture, and grantState looks the grant up by its digest.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/extension_admission.hpp"
#include "tests/support/browser_admission_kit.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/exact_use_proof_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/pending_grant_kit.hpp"
#include "tests/support/protected_package_kit.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

// A browser worker's delivery that this process can release: active custody, a pending grant of
// this process bound to an admitted browser, and the delivery payload authorized for it.
class ReleaseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        custody.install();
        grants.emplace(custody);
    }

    static Json destinationContext() {
        return Json{{"browser_channel_id", "chan_1"}, {"form_session_id", "form_1"},
                    {"frame_id", 0},                  {"frame_origin", "https://login.example"},
                    {"frame_url", "https://login.example/sign-in"}, {"page_url", "https://login.example/sign-in"},
                    {"tab_id", 7},                    {"top_level_origin", "https://login.example"},
                    {"window_id", 3}};
    }

    // The delivery of `browserAction` for the browser worker, before authorization.
    static Json workerPayload(const std::string& browserAction, const Json& extra = Json::object()) {
        // The expiry lies in the year 2096, so a test that does not set its own stays clear of it.
        Json payload{{"delivery_action", "browser_secret_runner"},
                     {"browser_action", browserAction},
                     {"expected_context", Json{{"driver", "chrome_extension"}}},
                     {"local_channel_actor_profile_id", "profile_1"},
                     {"local_channel_actor_id", "actor_1"},
                     {"request_id", "req_1"},
                     {"requester_runtime_digest", std::string(64, 'a')},
                     {"expires_at_epoch_ms", std::int64_t{4'000'000'000'000}},
                     {"destination_context", destinationContext()},
                     {"destination_context_hash", useSHA256(destinationContext())}};
        // Top-level members of `extra` replace defaults of the same name. The hash is not computed
        // again, so replacing destination_context alone leaves the hash of the default context.
        payload.update(extra);
        return payload;
    }

    // A new grant of this process, bound to the admitted browser, and `payload` authorized under it.
    Json authorizeForWorker(const Json& payload, const std::string& jobID = "job_1") {
        requestProof = grants->registerRequest(randomNonceHex());
        PendingGrantKit::aim(kit, requestProof);
        auto admission = normalChromeAdmission();
        // The callback captures the admission by value, so it stays usable after this method
        // returns and reports the browser unchanged.
        auto requirement = std::make_shared<RequesterBrowserAdmissionRequirement>(
            admission, [admission] { return std::optional<RequesterBrowserExtensionAdmission>(admission); });
        EXPECT_TRUE(requesterExactUseGrantLedger().bindBrowserAdmission(
            ExactUseGrantReference{.proofSHA256 = RequesterExactUseGrantLedger::proofDigest(requestProof)}, requirement));
        // Taken from the requirement just bound to the grant, so that the proof kit and the ledger
        // name the same browser when the payload is authorized.
        kit.browserAdmission = requirement->expectedBinding();
        return kit.authorize(payload, jobID);
    }

    RequesterExactUseGrantLedger::GrantState grantState() const {
        return requesterExactUseGrantLedger().state(RequesterExactUseGrantLedger::proofDigest(requestProof));
    }

    // Members are constructed in this order and destroyed in reverse: the clock and the temporary
    // home exist before custody and outlive it.
    InstalledManualClock clock;
    TemporaryHome home;
    ExactUseCustodyKit custody;
    ExactUseProofKit kit{custody};
    // Empty until SetUp, because the kit is built from custody that is already installed.
    std::optional<PendingGrantKit> grants;
    Json requestProof;
};

}  // namespace corvane::testing
