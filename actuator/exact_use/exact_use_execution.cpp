#include "actuator/exact_use/exact_use_execution.hpp"

#include <algorithm>
#include <cerrno>
#include <array>
#include <optional>
#include <string_view>

#include "actuator/exact_use/exact_use_proof_verification.hpp"
#include "actuator/exact_use/exact_use_toolchain.hpp"
#include "actuator/exact_use/execution_internal.hpp"
#include "actuator/exact_use/executor_module_loading.hpp"
#include "actuator/exact_use/grant_consumption.hpp"
#include "actuator/exact_use/key_wipe.hpp"
#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/package_opening.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/exact_use/writeback_protection.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "common/failure_stage.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/json_secret_writer.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {

namespace {

constexpr std::string_view kBrowserRunnerAction = "browser_secret_runner";
constexpr std::string_view kRunBundleAction = "run_bundle";
constexpr std::array<std::string_view, 4> kBrowserActions{"login", "generate_password", "change_password",
                                                          "capture_secret"};
// The actions whose executor can come back with a new value to write back.
constexpr std::array<std::string_view, 2> kGeneratingActions{"generate_password", "change_password"};
constexpr std::array<std::string_view, 10> kCopiedRunnerKeys{
    "expected_context", "field_evidence", "username_value", "title", "kind", "safe_metadata", "password_style",
    "capture_selector", "show_selector", "copy_button_selector"};
// The payload's expiry bounds the executor only up to this far ahead. A delivery job is served
// within minutes of its issue, so a day is far beyond any real one; an expiry further out (a
// far-future "never") would otherwise make a deadline past what the clock can count (int64
// nanoseconds reach about 292 years) and end the executor at once.
constexpr std::chrono::milliseconds kExecutorLongestWaitForExpiry = std::chrono::hours(24);
// The executor's "runner_result" member that goes only into the writeback protection.
constexpr const char* kGeneratedPassword = "generated_password";

[[noreturn]] void refuse(CorvaneExactUseError code) { throw exactUseError(code); }

bool isOneOf(std::string_view value, const auto& set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

std::string memberText(const Json& object, const char* outer, const char* inner) {
    if (!object.is_object() || !object.contains(outer) || !object[outer].is_object()) return "";
    return textField(object[outer], inner);
}

// The payload's value as it stands, or the default when the key is absent.
Json copiedOr(const Json& payload, const char* key, const Json& fallback) {
    return payload.contains(key) ? payload[key] : fallback;
}

Json runnerRecord(const Json& payload, const std::string& action, std::int64_t expiry) {
    Json record{{"browser_action", action}, {"expires_at_epoch_ms", expiry}};
    for (std::string_view key : kCopiedRunnerKeys) {
        const std::string name(key);
        const bool objectDefault = key == "expected_context" || key == "field_evidence" || key == "safe_metadata";
        record[name] = copiedOr(payload, name.c_str(), objectDefault ? Json::object() : Json());
    }
    record["clear_selector"] = copiedOr(payload, "clear_selector", Json());
    return record;
}

std::string cdpEndpoint(const Json& payload) {
    const Json* level = &payload;
    for (const char* key : {"browser_controller_destination", "resolved_cdp_endpoint"}) {
        if (!level->contains(key) || !(*level)[key].is_object()) return "";
        level = &(*level)[key];
    }
    return textField(*level, "url");
}

// The browser context the writeback protection is given: the payload's, or {} when it has none.
Json observedContext(const Json& payload) { return copiedOr(payload, "destination_context", Json::object()); }

// The checks of a writeback that need no secret, made before the grant is spent, so that a plan
// the protection would refuse cannot cost the grant and run the executor for nothing.
void checkWritebackBeforeRelease(const Json& payload, const std::string& action) {
    if (!isOneOf(action, kGeneratingActions) || !payload.contains("writeback_plan") ||
        !payload["writeback_plan"].is_object()) {
        return;
    }
    useCheckWritebackWithoutSecret(useExpectedWritebackPlan(payload), payload, observedContext(payload));
}

// How long the executor may run: until the payload's expiry plus the margin.
std::chrono::milliseconds executorDeadline(std::int64_t expiry, const UseExecutionLimits& limits) {
    std::int64_t left = 0;
    if (__builtin_sub_overflow(expiry, currentClock().wallMilliseconds(), &left) ||
        left > kExecutorLongestWaitForExpiry.count()) {
        left = kExecutorLongestWaitForExpiry.count();
    }
    return std::chrono::milliseconds(std::max<std::int64_t>(0, left)) + limits.executorDeadlineMargin;
}

// What the executor reported: its runner result without the generated value, and that value.
struct ExecutorResult {
    Json runnerResult;
    std::optional<SecretText> generated;
};

// The executor's start, with no variables in its environment; `input` is filled in before it runs.
process::ChildRequest browserExecutorRequest(const UseVerifiedToolchain& toolchain, const SecretBytes& input) {
    const UseExecutionLimits limits = useExecutionLimits();
    process::ChildRequest request;
    // The Node runtime runs from its sealed copy and loads the executor, as its own path and URL,
    // from the sealed copy placed at descriptor 3: both exactly the bytes that were hashed.
    request.program = toolchain.node->fd.get();
    request.passedDescriptors = {toolchain.executor->fd.get()};
    // The executor holds the secret it is given, and Node opens its inspector on a SIGUSR1 from
    // any process of the user: it runs unable to listen.
    request.opensNoListener = true;
    request.arguments = useExecutorArguments(toolchain.nodePath, toolchain.executorPath);
    request.input = &input;
    request.terminationGrace = limits.terminationGrace;
    request.lingeringGrace = limits.lingeringGrace;
    // One byte more than is accepted, so that too much output is told from exactly enough.
    request.outputLimit = static_cast<std::size_t>(exactUseMaximumBytes) + 1;
    request.errorLimit = 0;
    return request;
}

ExecutorResult runBrowserExecutor(process::ChildRequest& request, process::StartedChild& executor, std::int64_t expiry) {
    request.deadline = executorDeadline(expiry, useExecutionLimits());
    process::ChildOutcome outcome = executor.run();
    UseKeyWipe outputWipe(outcome.output, kUseExecutorOutputRole);

    // A failed executor is a failed executor whether or not it read its input; one that ended
    // well without reading all of it broke the pipe its input was written to.
    if (outcome.ending != process::ChildOutcome::Ending::exited || outcome.exitStatus != 0) {
        refuse(CorvaneExactUseError::executorOutputRefused);
    }
    if (outcome.inputRefused) throw CorvaneError(process::kChildProcessErrorDomain, EPIPE, "executor input not read");
    if (outcome.output.size() > static_cast<std::size_t>(exactUseMaximumBytes)) {
        refuse(CorvaneExactUseError::executorOutputRefused);
    }
    Json output = readJSONOrThrow(std::string_view(reinterpret_cast<const char*>(outcome.output.data()),
                                                   outcome.output.size()));
    UseKeyWipe parsedWipe(output, kUseExecutorResultRole);
    if (!output.is_object() || !output.contains("runner_result") || !output["runner_result"].is_object()) {
        refuse(CorvaneExactUseError::executorOutputRefused);
    }
    // The generated value is copied out once; the parsed one is left to the wipe above.
    const Json& runnerResult = output["runner_result"];
    ExecutorResult result;
    result.runnerResult = Json::object();
    for (auto member = runnerResult.begin(); member != runnerResult.end(); ++member) {
        if (member.key() != kGeneratedPassword) result.runnerResult[member.key()] = member.value();
    }
    if (runnerResult.contains(kGeneratedPassword) && runnerResult[kGeneratedPassword].is_string()) {
        const std::string& generated = runnerResult[kGeneratedPassword].get_ref<const std::string&>();
        result.generated.emplace(reinterpret_cast<const std::uint8_t*>(generated.data()), generated.size());
    }
    return result;
}

ExactUseExecutionReply executeBrowserRunner(const Json& payload, const std::string& jobID, const Json& proof,
                                            std::int64_t expiry, UsePreparationReading& preparation,
                                            const std::function<void()>& beforeCommandStarts) {
    const std::string action = textField(payload, "browser_action");
    if (!isOneOf(action, kBrowserActions)) refuse(CorvaneExactUseError::browserJobRefused);
    if (memberText(payload, "expected_context", "driver") != "codex_in_app_browser") {
        refuse(CorvaneExactUseError::browserJobRefused);
    }
    if (memberText(payload, "target_metadata", "browser_actuator_capability") != "codex_in_app_browser") {
        refuse(CorvaneExactUseError::browserJobRefused);
    }
    std::optional<UseVerifiedPackage> verified;
    if (action == "login" || action == "change_password") {
        if (!payload.contains("authorized_open_request") || !payload["authorized_open_request"].is_object()) {
            refuse(CorvaneExactUseError::browserJobWithoutPackage);
        }
        verified = useVerifyPackage(payload["authorized_open_request"]);
    }
    checkWritebackBeforeRelease(payload, action);
    const UseVerifiedToolchain toolchain = useVerifiedToolchain();
    // The executor's keeper starts before the grant is spent: a host where it cannot fails the job
    // with the grant whole.
    SecretBytes canonicalInput;
    UseKeyWipe canonicalInputWipe(canonicalInput, kUseExecutorInputRole);
    process::ChildRequest request = browserExecutorRequest(toolchain, canonicalInput);
    process::StartedChild executor = process::startChild(request);

    useConsumePendingGrant(requesterExactUseGrantLedger(), proof);
    useWritebackAuthorizationLedger().registerAuthorization(proof, payload, jobID, std::nullopt);
    SecretText currentPassword = verified ? useOpenedSecret(*verified) : SecretText();

    Json input{{"browser", {{"cdp_endpoint", cdpEndpoint(payload)}}},
               {"native_action",
                {{"job_id", jobID},
                 {"request_id", copiedOr(payload, "request_id", Json())},
                 {"expires_at_epoch_ms", expiry},
                 {"runner_record", runnerRecord(payload, action, expiry)},
                 {"current_password_value", currentPassword.text()}}}};
    UseKeyWipe inputWipe(input, kUseExecutorInputRole);
    // Canonical JSON (useCanonical's form), with no copy of the password left behind.
    canonicalInput = writeSecretJSON(input, {.escapeSlashes = false});
    preparation.reset();
    if (beforeCommandStarts) beforeCommandStarts();
    ExecutorResult executed = runBrowserExecutor(request, executor, expiry);
    const std::optional<SecretText>& generated = executed.generated;
    ExactUseExecutionReply reply;
    reply.details = Json{{"delivery_action", kBrowserRunnerAction},
                         {"browser_action", action},
                         {"runner_transport", "exact_use_actuator"},
                         {"inline_runner_result", executed.runnerResult},
                         {"secret_returned", false}};

    if (generated && !generated->text().empty() && payload.contains("writeback_plan") &&
        payload["writeback_plan"].is_object()) {
        Json protection{{"plaintext", generated->text()},
                        {"plan", useExpectedWritebackPlan(payload)},
                        {"job_id", jobID},
                        {"execution_payload", payload},
                        {"observed_browser_context", observedContext(payload)}};
        UseKeyWipe protectionWipe(protection, kUseProtectionRequestRole);
        Json protectedReply = useProtectWriteback(protection);
        if (protectedReply.contains("protected_package")) reply.protectedPackage = protectedReply["protected_package"];
    }
    return reply;
}

}  // namespace

void useWipeTextMember(Json& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) {
        secureWipe(object[key].get_ref<std::string&>());
    }
}

SecretText useSecretCopy(std::string& text) {
    SecretText copy(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    secureWipe(text);
    return copy;
}

SecretText useOpenedSecret(const UseVerifiedPackage& verified) {
    Json opened = useDecryptPackage(verified);
    std::string secret = useText(memberOrNull(opened, "secretValue"));
    useWipeTextMember(opened, "secretValue");
    return useSecretCopy(secret);
}

namespace {

// The execution proper; `preparation` holds the reading its checks share until the child starts.
ExactUseExecutionReply useExecutePrepared(const ExactUseExecutionJob& job, UsePreparationReading& preparation) {
    if (!job.payload.is_object()) refuse(CorvaneExactUseError::executionJobRefused);
    const Json& payload = job.payload;
    std::optional<std::int64_t> expiry = useInt(payload, "expires_at_epoch_ms");
    if (!expiry) refuse(CorvaneExactUseError::executionJobRefused);
    if (currentClock().wallMilliseconds() >= *expiry) refuse(CorvaneExactUseError::executionJobRefused);
    const std::string deliveryAction = textField(payload, "delivery_action");
    const std::string jobID = useText(Json(job.jobID));
    const Json proof = useVerifyExactUseProof(payload, jobID, std::nullopt);
    if (deliveryAction == kBrowserRunnerAction) {
        return executeBrowserRunner(payload, jobID, proof, *expiry, preparation, job.beforeCommandStarts);
    }
    if (deliveryAction == kRunBundleAction) {
        return useExecuteRunBundle(payload, jobID, proof, preparation, job.beforeCommandStarts);
    }
    refuse(CorvaneExactUseError::deliveryRefused);
}

}  // namespace

ExactUseExecutionReply useExecute(const ExactUseExecutionJob& job) {
    UsePreparationReading preparation(std::in_place);
    return useExecutePrepared(job, preparation);
}

ExactUseExecutionReply executeExactUse(const ExactUseExecutionJob& job) {
    UsePreparationReading preparation(std::in_place);
    if (!secure_enclave::platformCustodyAvailable()) throw requesterLifecycleAuthenticationError();
    // A command job's failure is no browser's: its lines say which kind of job it was.
    const Json* action = memberIfPresent(job.payload, "delivery_action");
    const bool command = action != nullptr && action->is_string() && action->get_ref<const std::string&>() == kRunBundleAction;
    const CorvaneFailureStage stage =
        command ? CorvaneFailureStage::commandNotDelivered : CorvaneFailureStage::browserActionNotDelivered;
    auto check = [](const std::string& domain, std::int64_t code) {
        return "exact_use_execute_" + domain + "#" + std::to_string(code);
    };
    auto fail = [&](const std::string& domain, std::int64_t code) -> CorvaneError {
        corvaneDiagnostic(stage, check(domain, code));
        return requesterLifecycleAuthenticationError();
    };
    try {
        return useExecutePrepared(job, preparation);
    } catch (const ExactUseJobNotRun& notRun) {
        corvaneRefusalDiagnostic(stage, check(notRun.domain(), notRun.code()), notRun.logReason());
        throw;
    } catch (const CorvaneError& error) {
        throw fail(error.domain(), error.code());
    } catch (const std::exception&) {
        // Not one of ours (memory, a library): reported as the lifecycle error it becomes.
        const CorvaneError lifecycle = requesterLifecycleAuthenticationError();
        throw fail(lifecycle.domain(), lifecycle.code());
    }
}

}  // namespace corvane
