/*
 * Carries out the steps of a machine's setup that a lifecycle client asks for: prepare, enroll,
 * activate and finalize. Each call arrives through the exported interface and is queued on one
 * serial executor shared by the whole process, so steps from different connections do not overlap.
 * The first three go through runStep, which turns an exception into a logged refusal carrying its
 * cause. Finalizing has its own checks: it compares the authorization, the pending setup and the
 * live custody with one another before it promotes the pending lifecycle.
 */
#include "actuator/service/lifecycle_service.hpp"

#include <set>
#include <utility>

#include "actuator/custody/exact_use_activation.hpp"
#include "actuator/custody/exact_use_prepare.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/custody/setup_promotion.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/foundation/setup_fault_point.hpp"
#include "actuator/service/requester_enrollment.hpp"
#include "platform/corvane_error.hpp"
#include "common/failure_stage.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane {
namespace {

// Keeps the domain and code of the program's own errors. Another exception becomes
// CorvaneUnexpected#0, and its text is dropped, so it reaches neither the log nor the client.
CorvaneError asCorvaneError(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const CorvaneError*>(&error)) return *ours;
    return CorvaneError("CorvaneUnexpected", 0);
}

// " [Domain#code]": the cause the client shows to the person setting the Mac up.
std::string causeSuffix(const CorvaneError& error) {
    return " [" + error.domain() + "#" + std::to_string(error.code()) + "]";
}

// `check` is a prefix that ends in an underscore: with "setup_enroll_" and an error of domain D
// and code 3, the log gets "setup_enroll_D#3" and the client's message ends in " [D#3]". For the
// two held-preparation errors, description() is used as the time the hold ends.
Json refusalWithCause(std::string_view check, const CorvaneError& error, const std::string& message) {
    std::string checkText = std::string(check) + error.domain() + "#" + std::to_string(error.code());
    std::string text = message + causeSuffix(error);
    // Another setup's pending or interrupted state: when it lets go is what the person can act on.
    if (isExactUseError(error, CorvaneExactUseError::preparationHeldByPendingSetup)) {
        checkText += "_pending_setup_until_" + error.description();
        text += kLifecyclePreparePendingSetup + error.description();
    } else if (isExactUseError(error, CorvaneExactUseError::preparationHeldByInterruptedSetup)) {
        checkText += "_interrupted_setup_until_" + error.description();
        text += kLifecyclePrepareInterruptedSetup + error.description() + kLifecyclePrepareInterruptedSetupEnd;
    }
    corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized, checkText);
    return useFailure(text);
}

// Compared as a whole set, so an extra key is refused just as a missing one is.
const std::set<std::string>& finalizeRequestKeys() {
    static const std::set<std::string> keys{"requester_enrollment_authorization", "seeded_machine_id"};
    return keys;
}

Json finalizeRefused(std::string_view check, const char* message) {
    corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized, check);
    return useFailure(message);
}

// Runs one asynchronous step on the setup executor: the operation's result, or the refusal built
// from its error. Without the enclave no step can work, and the caller hears so at once.
// The operation is given whether its caller has left.
void runStep(const Json& request, LifecycleReply reply, const char* unavailable,
             std::function<Json(const std::function<bool()>& callerGone)> operation,
             std::function<Json(const CorvaneError&)> refusal) {
    // A request that is not an object gets the same answer as a missing enclave; neither is queued
    // or logged.
    if (!secure_enclave::platformCustodyAvailable() || !request.is_object()) {
        reply(useFailure(unavailable));
        return;
    }
    requesterSetupExecutor().post([reply = std::move(reply), operation = std::move(operation),
                                   refusal = std::move(refusal)] {
        // The caller may have left while the step waited its turn; the step is then dropped before
        // it changes anything.
        if (reply.callerGone()) return;
        Json answer;
        try {
            // The test refers to this task's own reply, so an operation may call it while it runs
            // but must not keep it for later.
            answer = operation([&reply] { return reply.callerGone(); });
        } catch (const std::exception& error) {
            answer = refusal(asCorvaneError(error));
        }
        // Sent outside the try, so an exception thrown while replying is not turned into a second
        // answer.
        reply(answer);
    });
}

}  // namespace

dispatch::SerialExecutor& requesterSetupExecutor() {
    // Never destroyed: a step still queued at exit must not run against a dead executor.
    static auto* executor = new dispatch::SerialExecutor("app.corvane.requester.setup");
    return *executor;
}

RequesterLifecycleOperations RequesterLifecycleOperations::system() {
    RequesterLifecycleOperations operations;
    operations.prepare = [](const Json& request, const process::ProcessPin& client) {
        return usePrepare(request, client);
    };
    operations.enroll = [](const Json& request, const process::ProcessPin& client,
                           const std::function<bool()>& callerGone) {
        // Built anew for each enrollment, so one request's caller test cannot carry over to the
        // next.
        RequesterEnrollmentOperations enrollment = RequesterEnrollmentOperations::system();
        enrollment.callerGone = callerGone;
        return performRequesterEnrollment(request, client, enrollment);
    };
    operations.activate = [](const Json& request) { return useActivate(request); };
    return operations;
}

// The client's pin is fixed here, by whoever observed the client, and is not taken from a request;
// prepare and enroll are given it, activate is not.
CorvaneRequesterLifecycle::CorvaneRequesterLifecycle(const process::ProcessPin& observedClientPin,
                                                     RequesterLifecycleOperations operations)
    : observedClientPin_(observedClientPin), operations_(std::move(operations)) {}

void CorvaneRequesterLifecycle::prepare(const Json& request, LifecycleReply reply) const {
    runStep(
        request, std::move(reply), kLifecyclePrepareUnavailable,
        [request, client = observedClientPin_, prepare = operations_.prepare](const std::function<bool()>&) {
            return prepare(request, client);
        },
        [](const CorvaneError& error) {
            return refusalWithCause("exact_use_prepare_", error, kLifecyclePrepareRejected);
        });
}

void CorvaneRequesterLifecycle::enroll(const Json& request, LifecycleReply reply) const {
    runStep(
        request, std::move(reply), kLifecycleEnrollUnavailable,
        [request, client = observedClientPin_, enroll = operations_.enroll](const std::function<bool()>& callerGone) {
            return enroll(request, client, callerGone);
        },
        [](const CorvaneError& error) { return refusalWithCause("setup_enroll_", error, kLifecycleEnrollIncomplete); });
}

void CorvaneRequesterLifecycle::activate(const Json& request, LifecycleReply reply) const {
    runStep(
        request, std::move(reply), kLifecycleActivateUnavailable,
        [request, activate = operations_.activate](const std::function<bool()>&) { return activate(request); },
        [](const CorvaneError& error) {
            return refusalWithCause("exact_use_activate_", error, kLifecycleActivateRejected);
        });
}

void CorvaneRequesterLifecycle::finalizeEnrollment(const Json& request, LifecycleReply reply) const {
    requesterSetupExecutor().post([request, reply = std::move(reply)] {
        // Goes without runStep because requesterFinalizeEnrollment makes the enclave and request
        // checks itself, here on the executor.
        if (!reply.callerGone()) reply(requesterFinalizeEnrollment(request));
    });
}

Json requesterFinalizeEnrollment(const Json& request) {
    // The order matters: the request is known to be an object before its keys are read, and the
    // exact key set is what lets the lines below index both members directly.
    if (!secure_enclave::platformCustodyAvailable() || !request.is_object() || keysOf(request) != finalizeRequestKeys() ||
        !memberOrNull(request, "requester_enrollment_authorization").is_object()) {
        return finalizeRefused("setup_finalize_request_rejected", kLifecycleFinalizeRejected);
    }
    const Json& authorization = request["requester_enrollment_authorization"];
    Json pending;
    try {
        // Its own reason is already in the log.
        pending = verifyPendingSetupAuthorization(authorization);
    } catch (...) {
        return finalizeRefused("setup_finalize_request_rejected", kLifecycleFinalizeRejected);
    }
    std::string seededMachineID = trimText(request["seeded_machine_id"]);
    // The machine id comes twice, beside the authorization and inside it, and the two must agree
    // once trimmed. From here on the trimmed value is used.
    if (seededMachineID != trimText(memberOrNull(authorization, "seeded_machine_id"))) {
        return finalizeRefused("setup_finalize_request_rejected", kLifecycleFinalizeRejected);
    }

    Json custody = exactUseCustodyStatus();
    std::string unwrapKey = trimText(memberOrNull(pending, "secret_unwrap_public_key"));
    const Json& authorized = memberOrNull(custody, "authorized");
    // The live custody must be verified and belong to this very setup: same machine id, same
    // unwrap key as the pending record. The fingerprint is recomputed from the decoded key bytes,
    // not taken from the record; a key that does not decode is hashed as empty bytes, so the
    // comparison still runs.
    if (!authorized.is_boolean() || !authorized.get<bool>() ||
        trimText(memberOrNull(custody, "custody_state")) != "verified" ||
        trimText(memberOrNull(custody, "seeded_machine_id")) != seededMachineID ||
        trimText(memberOrNull(custody, "public_key")) != unwrapKey ||
        trimText(memberOrNull(custody, "key_fingerprint")) !=
            sha256Hex(standardBase64Decode(unwrapKey).value_or(Bytes{}))) {
        return finalizeRefused("setup_finalize_custody_not_active", kLifecycleCustodyNotActivated);
    }

    // Placed after the last check and before the promotion, where a setup is fully verified but
    // not yet promoted.
    setupStepFaultPoint("finalize");
    try {
        promotePendingRequesterLifecycle(authorization, seededMachineID);
    } catch (const std::exception& error) {
        CorvaneError cause = asCorvaneError(error);
        corvaneDiagnostic(CorvaneFailureStage::machineSetupNotAuthorized,
                          "setup_finalize_" + cause.domain() + "#" + std::to_string(cause.code()));
        // The cause goes to the log alone; this message has no domain and code, unlike the
        // refusals of the other steps.
        return useFailure(kLifecycleFinalizeFailed);
    }
    return Json{{"authorized", true}, {"status", "completed"}};
}

xpc::ExportedInterface CorvaneRequesterLifecycle::exportedInterface(
    const std::shared_ptr<const CorvaneRequesterLifecycle>& lifecycle) {
    // Joins the two things a step needs from a connection: a way to answer, and a way to ask
    // whether it has ended. Both hold a copy of the handle, since the step outlives the call that
    // queued it.
    auto replying = [](const xpc::ReplyHandle& handle) {
        return LifecycleReply([handle](const Json& answer) { handle.reply(answer); },
                              [handle] { return handle.connectionEnded(); });
    };
    xpc::ExportedInterface interface;
    interface
        .method("prepare:withReply:",
                [lifecycle, replying](const Json& request, xpc::ReplyHandle reply) {
                    lifecycle->prepare(request, replying(reply));
                })
        .method("enroll:withReply:",
                [lifecycle, replying](const Json& request, xpc::ReplyHandle reply) {
                    lifecycle->enroll(request, replying(reply));
                })
        .method("activate:withReply:",
                [lifecycle, replying](const Json& request, xpc::ReplyHandle reply) {
                    lifecycle->activate(request, replying(reply));
                })
        .method("finalizeEnrollment:withReply:", [lifecycle, replying](const Json& request, xpc::ReplyHandle reply) {
            lifecycle->finalizeEnrollment(request, replying(reply));
        });
    return interface;
}

}  // namespace corvane
