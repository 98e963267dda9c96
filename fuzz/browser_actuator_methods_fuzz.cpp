// The browser channel's methods fed a worker's messages, through the protocol's method table, on a
// fresh channel per input. The input is a JSON array of [method, argument] pairs (the method a
// number, taken modulo the ten methods, or the selector itself). The channel is an admitted Chrome
// worker's on an enrolled machine whose core cannot be reached: every message meets the channel
// before a hello succeeded, the hello itself gets as far as its core request.
//
// Properties: no method throws; each call is answered exactly once (a park may hold its call
// until the channel shuts down, and is then answered once) with a dictionary of the protocol's
// shape: an "authorized" boolean; a refusal names its error, and its reason code where it has one
// (or is the hello's enrollment-required answer); an acceptance is the method's own acknowledgement. A refused message changes nothing
// the worker can see: the channel identity, the browser contexts and the park slot stay as they
// were.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actuator/browser_channel/browser_actuator_protocol.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/paths/paths.hpp"
#include "tests/support/browser_admission_kit.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/temp_home.hpp"

using namespace corvane;

namespace {

// At most this many messages per input: enough for a hello, a context and a park in one go.
constexpr std::size_t kMessagesPerInput = 8;

struct Enrolled {
    Enrolled() {
        testing::storeActiveRecord();
        paths::ensureDirectory(paths::applicationSupportDirectory(), 0700);
        // A core on a loopback port nobody listens on: each core request fails at once.
        testing::writeTextFile(configPath, writeJSON(Json{{"base_url", "http://127.0.0.1:9"},
                                                          {"seeded_machine_id", "seeded-machine-1"}}));
        peer = requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC);
        peer["browser_origin"] = "chrome-extension://" + admission.extensionID + "/";
        peer["browser_admission"] = admission.authorizationScope();
    }
    testing::InstalledManualClock clock;
    std::string configPath = paths::applicationSupportDirectory() + "/requester-actuator.json";
    RequesterBrowserExtensionAdmission admission = testing::normalChromeAdmission();
    Json peer;
};

std::string textOr(const Json& answer, const char* key) {
    return answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>() : "";
}

// The acknowledgement each method gives when it accepts; empty where its answer has no type.
std::string acceptedType(std::string_view selector) {
    if (selector == "browserHello:withReply:") return "hello_ack";
    if (selector == "upsertBrowserContext:withReply:" || selector == "clearBrowserContext:withReply:") return "context_ack";
    if (selector == "acknowledgeBrowserAction:withReply:") return "result_ack";
    if (selector == "observeBrowserAction:withReply:") return "observation_ack";
    return "";
}

bool protocolShape(std::string_view selector, const Json& answer) {
    if (!answer.is_object() || !answer.contains("authorized") || !answer["authorized"].is_boolean()) return false;
    if (!answer["authorized"].get<bool>()) {
        if (selector == "browserHello:withReply:" && textOr(answer, "type") == "hello_enrollment_required") return true;
        // The exact-use relays' refusals name no reason code; every other one does.
        return !textOr(answer, "error").empty() && (!answer.contains("reason_code") || !textOr(answer, "reason_code").empty());
    }
    if (selector == "parkBrowserAction:withReply:") {
        return answer.contains("delivery_job") && (answer["delivery_job"].is_null() || answer["delivery_job"].is_object());
    }
    const std::string type = acceptedType(selector);
    return type.empty() || textOr(answer, "type") == type;
}

// What a refused message must leave as it was.
struct Visible {
    std::optional<std::string> channelID;
    std::optional<std::string> profileID;
    std::vector<Json> contexts;
    bool parked = false;
    bool operator==(const Visible&) const = default;
};

Visible visibleState(CorvaneBrowserActuator& actuator) {
    const RequesterBrowserChannelIdentity identity = actuator.channelIdentity();
    return Visible{identity.browserChannelID, identity.approvedBrowserProfileID, actuator.browserContextsSnapshot(),
                   actuator.workerIsParked()};
}

const CorvaneBrowserActuatorMethod* methodOf(const Json& name) {
    if (name.is_number_integer()) {
        const auto index = name.get<std::int64_t>();
        const auto count = static_cast<std::int64_t>(kCorvaneBrowserActuatorProtocol.size());
        return &kCorvaneBrowserActuatorProtocol[static_cast<std::size_t>(((index % count) + count) % count)];
    }
    for (const CorvaneBrowserActuatorMethod& method : kCorvaneBrowserActuatorProtocol) {
        if (name.is_string() && name.get<std::string>() == method.selector) return &method;
    }
    return nullptr;
}

// The answers one call got, from whichever thread gave them.
struct Answers {
    std::mutex lock;
    std::vector<Json> given;
    std::vector<Json> taken() {
        std::lock_guard<std::mutex> guard(lock);
        return given;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::usePrivateHome();
    initializeRequesterProcessConstants();
    fuzzing::madeOnce<Enrolled>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Json> input = readJSON(fuzzing::textOf(data, size));
    if (!input || !input->is_array() || input->size() > kMessagesPerInput) return 0;
    Enrolled& enrolled = fuzzing::madeOnce<Enrolled>();
    auto actuator = std::make_shared<CorvaneBrowserActuator>(
        enrolled.configPath, enrolled.peer, enrolled.admission,
        std::make_shared<RequesterBrowserExtensionAdmissionGate>(
            [admission = enrolled.admission]() -> std::optional<RequesterBrowserExtensionAdmission> { return admission; }));
    std::shared_ptr<Answers> parkedCall;
    std::string_view parkedSelector;
    for (const Json& message : *input) {
        if (!message.is_array() || message.size() != 2) continue;
        const CorvaneBrowserActuatorMethod* method = methodOf(message[0]);
        if (method == nullptr) continue;
        const Visible before = visibleState(*actuator);
        auto answers = std::make_shared<Answers>();
        try {
            ((*actuator).*(method->operation))(message[1], [answers](const Json& answer) {
                std::lock_guard<std::mutex> guard(answers->lock);
                answers->given.push_back(answer);
                return true;
            });
        } catch (const std::exception&) {
            fuzzing::finding("a method threw");
        }
        const std::vector<Json> given = answers->taken();
        if (given.empty() && method->selector == "parkBrowserAction:withReply:" && actuator->workerIsParked()) {
            parkedCall = answers;
            parkedSelector = method->selector;
            continue;
        }
        if (given.size() != 1) fuzzing::finding("a call was not answered exactly once");
        if (!protocolShape(method->selector, given[0])) {
            std::fprintf(stderr, "%.*s answered %s\n", static_cast<int>(method->selector.size()), method->selector.data(),
                         given[0].dump().c_str());
            fuzzing::finding("an answer is not of the protocol's shape");
        }
        if (!given[0]["authorized"].get<bool>() && !(visibleState(*actuator) == before)) {
            fuzzing::finding("a refused message changed the channel");
        }
    }
    actuator->shutdown();
    if (parkedCall) {
        const std::vector<Json> given = parkedCall->taken();
        if (given.size() != 1 || !protocolShape(parkedSelector, given[0])) {
            fuzzing::finding("a parked call was not answered once, in the protocol's shape, at shutdown");
        }
    }
    return 0;
}
