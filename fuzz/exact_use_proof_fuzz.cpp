// The gate before every exact use: a delivery payload and its native exact-use proof, verified
// against this machine's exact-use custody. The first byte's low bit picks how the rest is used:
// as a whole payload verified as it stands (a proof no key of this machine signed is never
// accepted), or as a payload this machine authorizes first, so that the checks after the signature
// see the fuzzer's payloads. Its next bit adds the browser admission binding to the proof, the one
// after it passes the payload's own destination as the observed browser context.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "actuator/exact_use/exact_use_proof_verification.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/paths/paths.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/exact_use_proof_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/temp_home.hpp"

using namespace corvane;

namespace {

constexpr const char* kJobID = "job_1";

struct Custody {
    testing::InstalledManualClock clock;
    testing::ExactUseCustodyKit custody;
    testing::ExactUseProofKit kit{custody};
};


// Whether an object holds every key (anything else holds them all: reading it fails, as it should).
bool holds(const Json& value, std::initializer_list<const char*> keys) {
    if (!value.is_object()) return true;
    return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return value.contains(key); });
}

// The kit reads the keys of a payload it signs without looking, as a test that knows its payloads
// may: a payload missing one of them is no delivery the kit would sign, so it is left out rather
// than let the kit's own reads stop the fuzzer. Each object that may be read as a package use
// holds the use's keys.
bool kitCanSign(const Json& payload) {
    if (!payload.is_object() ||
        !holds(payload, {"delivery_action", "local_channel_actor_profile_id", "local_channel_actor_id", "request_id"})) {
        return false;
    }
    auto usable = [](const Json& use) {
        return holds(use, {"secret_package", "revision_proof"}) &&
               (!use.contains("secret_package") || holds(use["secret_package"], {"aad", "wrapped_item_key"}));
    };
    const std::string browserAction = trimText(payload.value("browser_action", Json()));
    if ((browserAction == "login" || browserAction == "change_password") && !usable(payload)) return false;
    if (!payload.contains("env_bindings")) {
        const Json& action = payload["delivery_action"];
        return !action.is_string() || action.get_ref<const std::string&>().find("run_bundle") == std::string::npos;
    }
    const Json& bindings = payload["env_bindings"];
    if (!bindings.is_array()) return true;
    return std::all_of(bindings.begin(), bindings.end(),
                       [&](const Json& entry) { return holds(entry, {"binding_name"}) && usable(entry); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::usePrivateHome();
    fuzzing::madeOnce<Custody>().custody.install();
    // The in-app browser's controller destination is read from the DevTools profile's port file.
    const std::string profile = paths::applicationSupportDirectory() + "/DevTools Chrome Profile";
    paths::ensureDirectory(profile, 0700);
    testing::writeTextFile(profile + "/DevToolsActivePort", "9222\n/devtools/browser/kit\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool authorizeHere = (data[0] & 1) != 0;
    const bool admitted = (data[0] & 2) != 0;
    const bool observed = (data[0] & 4) != 0;
    std::optional<Json> payload = readJSON(fuzzing::textOf(data + 1, size - 1));
    if (!payload) return 0;
    if (authorizeHere) {
        if (!kitCanSign(*payload)) return 0;
        Custody& made = fuzzing::madeOnce<Custody>();
        if (admitted) made.kit.browserAdmission = testing::browserAdmissionBinding();
        try {
            payload = made.kit.authorize(*payload, kJobID);
        } catch (...) {
            // The kit signs only payloads of the shape a delivery job has.
            payload.reset();
        }
        made.kit.browserAdmission.reset();
        if (!payload) return 0;
    }
    std::optional<Json> context;
    if (observed && payload->is_object() && payload->contains("destination_context")) {
        context = (*payload)["destination_context"];
    }
    try {
        Json proof = useVerifyExactUseProof(*payload, kJobID, context);
        if (!authorizeHere) fuzzing::finding("a proof this machine never signed was accepted");
        if (!payload->contains("exact_use_proof") || proof != (*payload)["exact_use_proof"]) {
            fuzzing::finding("the proof returned is not the payload's");
        }
    } catch (const CorvaneError&) {
    }
    return 0;
}
