#include "controller/lifecycle_client.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/output_writes.hpp"
#include "controller/controller_constants.hpp"
#include "controller/controller_error.hpp"
#include "controller/reply_waits.hpp"
#include "platform/text/terminal_text.hpp"
#include "platform/xpc/xpc_error.hpp"

namespace corvane::controller {

namespace {

struct LifecycleStep {
    std::string_view selector;
    std::int64_t waitMilliseconds;
    // In the reply box until an answer replaces it: what a silent or lost step reports.
    std::string_view initialText;
    // What an answer that is not a dictionary reports.
    std::string_view malformedText;
    std::string_view failureName;
};

constexpr LifecycleStep kPrepare{"prepare:withReply:", kPrepareWaitMilliseconds, "exact-use setup did not respond",
                                 "exact-use setup response was malformed", "exact_use_prepare"};
constexpr LifecycleStep kEnroll{"enroll:withReply:", kEnrollWaitMilliseconds, "requester lifecycle did not respond",
                                "requester lifecycle response was malformed", "actuator_enroll"};
constexpr LifecycleStep kActivate{"activate:withReply:", kActivateWaitMilliseconds,
                                  "exact-use activation did not respond", "exact-use activation response was malformed",
                                  "exact_use_activate"};
constexpr LifecycleStep kFinalize{"finalizeEnrollment:withReply:", kFinalizeWaitMilliseconds,
                                  "requester finalization did not respond",
                                  "requester finalization response was malformed", "actuator_finalize"};

// Failures that happen before any step has a reply box.
constexpr std::string_view kRequestParseFailure = "request_parse";
constexpr std::string_view kResponseEncodeFailure = "response_encode";
// No call to the actuator could be made at all.
constexpr std::string_view kActuatorProxyFailure = "actuator_proxy";

const std::set<std::string> kRequestKeys{"authorization_artifact", "base_url", "setup_code", "hosted_tenant_id"};
const std::set<std::string> kSecretUnwrapSources{"public_key", "key_algorithm", "key_id", "key_fingerprint",
                                                 "key_version"};

// The reply box of a step once the call ended: the answer, or the step's own text standing in a
// controller error object.
struct StepOutcome {
    bool answered = false;
    Json box;
};

class LifecycleFailure {
public:
    LifecycleFailure(std::string_view name, std::optional<Json> box = std::nullopt)
        : name_(name), box_(std::move(box)) {}

    // "requester lifecycle step failed: <name>", then ": <the box's error> " for a step, then a
    // newline.
    std::string line() const {
        std::string text = "requester lifecycle step failed: " + std::string(name_);
        if (box_) {
            std::string error;
            auto found = box_->is_object() ? box_->find("error") : box_->end();
            if (box_->is_object() && found != box_->end()) {
                error = found->is_string() ? found->get<std::string>() : writeJSON(*found);
            }
            text += ": " + text::terminalSafeText(error) + " ";
        }
        return text + "\n";
    }

private:
    std::string_view name_;
    std::optional<Json> box_;
};

std::optional<Json> readEnrollmentRequest(int requestFD) {
    std::string bytes;
    char chunk[64 * 1024];
    bool ok = true;
    // One byte past the cap is enough to know the request is too large; nothing beyond is read.
    while (bytes.size() <= maxFrameBytes) {
        std::size_t wanted = std::min(sizeof chunk, maxFrameBytes + 1 - bytes.size());
        ssize_t count = read(requestFD, chunk, wanted);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) ok = false;
        if (count <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    close(requestFD);
    if (!ok || bytes.empty() || bytes.size() > maxFrameBytes) return std::nullopt;
    std::optional<Json> request = readJSON(bytes);
    if (!request || !request->is_object() || request->size() != kRequestKeys.size()) return std::nullopt;
    for (const std::string& key : kRequestKeys) {
        if (!request->contains(key)) return std::nullopt;
    }
    return request;
}

StepOutcome callStep(xpc::ClientConnection& connection, const LifecycleStep& step, const Json& argument) {
    xpc::WaitedReply waited = connection.sendAndWait(std::string(step.selector), argument,
                                                     controllerError(step.initialText),
                                                     replyWaitDeadline(step.waitMilliseconds));
    if (!waited.answered) return {false, controllerError(step.initialText)};
    if (waited.error) {
        // A lost connection leaves the step's own text in the box; an answer that could not be
        // read as a dictionary is the step's malformed reply.
        bool undecodable = waited.error->is(xpc::kXpcConnectionErrorDomain, xpc::kXpcReplyInvalid);
        return {true, controllerError(undecodable ? step.malformedText : step.initialText)};
    }
    return {true, waited.reply};
}

bool isTrue(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

StepOutcome requireAuthorized(StepOutcome outcome, const LifecycleStep& step) {
    if (!outcome.answered || !isTrue(outcome.box, "authorized")) throw LifecycleFailure(step.failureName, outcome.box);
    return outcome;
}

// The result line: the enroll reply without the authorization it carried, marked completed.
std::string enrollmentResult(Json enrollReply) {
    enrollReply.erase("requester_enrollment_authorization");
    enrollReply["status"] = "completed";
    try {
        return writeJSON(enrollReply, {.escapeSlashes = true}) + "\n";
    } catch (const CorvaneError&) {
        throw LifecycleFailure(kResponseEncodeFailure);
    }
}

std::string enroll(xpc::ClientConnection& connection, Json request) {
    Json prepared = requireAuthorized(callStep(connection, kPrepare, request), kPrepare).box;
    Json secretUnwrap{{"authorized", true}};
    for (const std::string& key : kSecretUnwrapSources) {
        auto found = prepared.find(key);
        if (found == prepared.end()) throw LifecycleFailure(kPrepare.failureName, prepared);
        secretUnwrap[key] = *found;
    }

    request["secret_unwrap"] = std::move(secretUnwrap);
    Json enrolled = requireAuthorized(callStep(connection, kEnroll, request), kEnroll).box;
    auto authorization = enrolled.find("requester_enrollment_authorization");
    auto seed = enrolled.find("machine_seed");
    if (authorization == enrolled.end() || !authorization->is_object() || seed == enrolled.end() ||
        !seed->is_object() || !seed->contains("machine_seed_id") || !(*seed)["machine_seed_id"].is_string()) {
        throw LifecycleFailure(kEnroll.failureName, enrolled);
    }
    Json finalizeArgument{{"requester_enrollment_authorization", *authorization},
                          {"seeded_machine_id", (*seed)["machine_seed_id"]}};

    if (!isTrue(prepared, "activated")) {
        StepOutcome activated = requireAuthorized(callStep(connection, kActivate, finalizeArgument), kActivate);
        if (!isTrue(activated.box, "activated")) throw LifecycleFailure(kActivate.failureName, activated.box);
    }
    requireAuthorized(callStep(connection, kFinalize, finalizeArgument), kFinalize);
    return enrollmentResult(std::move(enrolled));
}

}  // namespace

int runLifecycleClient(int requestFD, int output, int errors, std::unique_ptr<xpc::ClientConnection> connection) {
    try {
        std::optional<Json> request = readEnrollmentRequest(requestFD);
        if (!request) throw LifecycleFailure(kRequestParseFailure);
        if (!connection) connection = xpc::ClientConnection::toService(std::string(actuatorMachServiceName));
        std::string result = enroll(*connection, std::move(*request));
        connection->invalidate();
        // The machine is enrolled either way; a result that cannot be delivered still fails the run,
        // so the administration process never takes a missing line for success.
        return writeFully(output, result) ? 0 : 2;
    } catch (const LifecycleFailure& failure) {
        writeFully(errors, failure.line());
        return 2;
    } catch (const std::exception&) {
        // The connection or a call could not be set up (no thread, no memory).
        writeFully(errors, LifecycleFailure(kActuatorProxyFailure).line());
        return 2;
    }
}

}  // namespace corvane::controller
