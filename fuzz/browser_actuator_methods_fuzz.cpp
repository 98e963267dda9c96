// The browser channel's methods fed a worker's messages through the protocol's method table. The
// input is a JSON array of [method, argument] pairs (the method a number, taken modulo the ten
// methods, or the selector itself). They go to a fresh channel, or, when the array starts with
// `true`, to the one channel of the process that said a good hello at the start, so that they meet
// a channel the core knows (a hello costs core requests: that channel says it once). Every input
// ends with its channel's shutdown, which answers a parked call and drops the contexts, so each
// input finds the hello's channel as the hello left it. The channels are an admitted Chrome
// worker's on an enrolled machine, with the development core on loopback playing the core and the
// vault's authorizer (started once, with custody in a private home).
//
// Properties: no method throws; each call is answered exactly once (a park may hold its call
// until the channel shuts down, and is then answered once) with a dictionary of the protocol's
// shape: an "authorized" boolean; a refusal names its error, and its reason code where it has one
// (or is the hello's enrollment-required answer); an acceptance is the method's own
// acknowledgement. A refused message changes nothing the worker can see: the channel identity,
// the browser contexts and the park slot stay as they were.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actuator/browser_channel/browser_actuator_protocol.hpp"
#include "actuator/core_channel/peer_identity.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/paths/paths.hpp"
#include "platform/text/base64.hpp"
#include "platform/xpc/listener.hpp"
#include "tests/support/browser_admission_kit.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/profile_authorization_kit.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_home.hpp"

using namespace corvane;

namespace {

// At most this many messages per input: enough for a hello, a context and a park in one go.
constexpr std::size_t kMessagesPerInput = 8;

constexpr const char* kSeededMachineID = "seeded-machine-1";
constexpr const char* kTenant = "tenant-1";
const Json kGoodHello{{"type", "hello"}, {"browser_channel_id", "channel-1"}};

// An enrolled machine the development core knows, whose vault approves browser profiles, and the
// peer record of an admitted worker (the browser service tests' set-up).
struct Enrolled {
    Enrolled() {
        const std::optional<Bytes> authorizerKey = standardBase64Decode(
            core.control("POST", "/_dev/browser/authorizer", Json::object())["public_key"].get<std::string>());
        Json record = testing::activeRecordNamingSigner(authorizerKey.value());
        record["core_base_url"] = core.url() + "/";
        record["seeded_machine_id"] = kSeededMachineID;
        record["tenant_id"] = kTenant;
        storeRequesterLifecycleRecordAtomically(record);
        paths::ensureDirectory(paths::applicationSupportDirectory(), 0700);
        testing::writeTextFile(configPath, writeJSON(Json{{"base_url", core.url()},
                                                          {"seeded_machine_id", kSeededMachineID},
                                                          {"hosted_tenant_id", kTenant}}));
        core.registerMachine(kSeededMachineID, record["machine_identity_public_key"].get<std::string>(), core.url(),
                             kTenant);
        core.approveProfile("profile-1", "actor-1");
        core.setClock(clock.nowMilliseconds());
        core.bindBrowserAuthorizer(record, kSeededMachineID, kTenant);
        core.control("POST", "/_dev/browser/approval", Json{{"approve", true}});
        // The worker is the test kit's browser client under the worker's name, as in the browser
        // service tests.
        std::filesystem::copy_file(CORVANE_TEST_BROWSER_CLIENT_PATH, workerPath,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(workerPath.c_str(), 0755);
        helloFromTheWorker();
        // The channels of the inputs are made here for a peer that names the worker, whose profile
        // the worker's own hello has installed.
        peer = workerPeer(requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC));
        peer.executablePath = workerPath;
        afterHello = std::make_shared<CorvaneBrowserActuator>(configPath, peer, admission, gate());
        if (!saidHello(*afterHello)) fuzzing::fixtureFailure("the fixture's hello was refused");
    }

    // Says the good hello on the channel; false, with the answer on standard error, when refused.
    static bool saidHello(CorvaneBrowserActuator& actuator) {
        Json answer;
        actuator.browserHello(kGoodHello, [&](const Json& given) {
            answer = given;
            return true;
        });
        if (answer.is_object() && answer.value("type", Json()) == "hello_ack") return true;
        std::fprintf(stderr, "the hello was answered %s\n", answer.dump().c_str());
        return false;
    }

    PeerIdentity workerPeer(PeerIdentity base) const {
        base.browserOrigin = "chrome-extension://" + admission.extensionID + "/";
        base.browserAdmission = admission.authorizationScope();
        return base;
    }

    std::shared_ptr<const RequesterBrowserExtensionAdmissionGate> gate() const {
        return std::make_shared<RequesterBrowserExtensionAdmissionGate>(
            [admitted = admission]() -> std::optional<RequesterBrowserExtensionAdmission> { return admitted; });
    }

    // The worker's first hello comes from the worker's own process over the local service layer:
    // the vault approves a profile whose caller guard names that process, which later channels of
    // this process for the worker's peer record then match.
    void helloFromTheWorker() {
        struct Delegate final : xpc::ListenerDelegate {
            explicit Delegate(const Enrolled& enrolled) : enrolled_(enrolled) {}
            bool shouldAcceptNewConnection(xpc::ServerConnection& connection) override {
                const PeerIdentity workerPeer = enrolled_.workerPeer(
                    requesterRuntimePeerIdentity(kRequesterPeerTransportAuthenticatedXPC, connection.peer()));
                auto actuator =
                    std::make_shared<CorvaneBrowserActuator>(enrolled_.configPath, workerPeer, enrolled_.admission,
                                                             enrolled_.gate());
                connection.setExportedInterface(corvaneBrowserActuatorInterface(actuator));
                connection.setInvalidationHandler([actuator] { actuator->shutdown(); });
                return true;
            }
            const Enrolled& enrolled_;
        };
        const std::string socketPath = std::string(std::getenv("HOME")) + "/actuator.sock";
        std::unique_ptr<xpc::Listener> listener = xpc::Listener::atPath(socketPath, std::make_shared<Delegate>(*this));
        listener->resume();
        const testing::ProgramResult result =
            testing::runProgram(workerPath, {socketPath, "browserHello:withReply:", kGoodHello.dump()});
        if (result.standardOutput.find("hello_ack") == std::string::npos) {
            std::fprintf(stderr, "the worker's hello: %s %s\n", result.standardOutput.c_str(),
                         result.standardError.c_str());
            fuzzing::fixtureFailure("the worker's own hello was refused");
        }
    }
    testing::InstalledManualClock clock;
    testing::DevelopmentCore core;
    std::string configPath = paths::applicationSupportDirectory() + "/requester-actuator.json";
    std::string workerPath = paths::applicationSupportDirectory() + "/corvane-requester-browser-worker";
    RequesterBrowserExtensionAdmission admission = testing::normalChromeAdmission();
    PeerIdentity peer;
    std::shared_ptr<CorvaneBrowserActuator> afterHello;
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
    try {
        fuzzing::madeOnce<Enrolled>();
    } catch (const std::exception& error) {
        fuzzing::fixtureFailure(error.what());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Json> input = readJSON(fuzzing::textOf(data, size));
    if (!input || !input->is_array() || input->size() > kMessagesPerInput) return 0;
    Enrolled& enrolled = fuzzing::madeOnce<Enrolled>();
    const bool helloFirst = !input->empty() && (*input)[0] == true;
    std::shared_ptr<CorvaneBrowserActuator> actuator =
        helloFirst ? enrolled.afterHello
                   : std::make_shared<CorvaneBrowserActuator>(enrolled.configPath, enrolled.peer, enrolled.admission,
                                                              enrolled.gate());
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
    // A hello among the messages may have named another channel: the next input finds the good one.
    if (helloFirst && actuator->channelIdentity().browserChannelID != kGoodHello["browser_channel_id"] &&
        !Enrolled::saidHello(*actuator)) {
        fuzzing::finding("the good hello was refused after an input");
    }
    if (parkedCall) {
        const std::vector<Json> given = parkedCall->taken();
        if (given.size() != 1 || !protocolShape(parkedSelector, given[0])) {
            fuzzing::finding("a parked call was not answered once, in the protocol's shape, at shutdown");
        }
    }
    return 0;
}
