/*
 * Runs one worker for one extension origin: it checks the origin, builds the shared context and
 * handles browser messages until input ends or an error is fatal. The loop thread routes each
 * message by its type. A park request returns control to the loop, and its answer continues later
 * on the serial actions queue. Other messages are handled on the loop thread itself, unknown types
 * being forwarded to the actuator and its reply written back. The process leaves through _Exit,
 * because callbacks and queued work still refer to objects on this stack.
 */
#include "browser_worker/browser_worker_loop.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "browser_worker/action_completion.hpp"
#include "browser_worker/field_readers.hpp"
#include "browser_worker/parked_action.hpp"
#include "browser_worker/worker_error.hpp"
#include "common/failure_stage.hpp"
#include "platform/clock/clock.hpp"
#include "platform/dispatch/serial_executor.hpp"

namespace corvane::browser_worker {

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr int kExitClean = 0;
constexpr int kExitFailure = 2;

// Exactly these two members: an execute_next with any extra field is forwarded to the actuator
// like other messages.
bool isParkRequest(const Json& message, const std::string& type) {
    return type == "execute_next" && message.size() == 2 && message.contains("type") &&
           message.contains("browser_channel_id");
}

// The check goes only to the log, the stage to the browser. If the browser has closed its pipe,
// the output's own handler ends the process here with status 0.
int fatal(const std::string& stage, const std::string& check, const BrowserWorkerContext& context) {
    corvaneDiagnostic(CorvaneFailureStage::internalError, check);
    context.output.writeMessageIgnoringErrors(Json{
        {"type", "actuator_failed"}, {"error", "protected browser actuator failed"}, {"reason_code", stage}});
    return kExitFailure;
}

}  // namespace

bool validatedOrigin(const std::string& origin) {
    if (!origin.starts_with(kOriginPrefix) || !origin.ends_with("/")) return false;
    if (origin.size() <= kOriginPrefix.size() + 1) return false;
    const std::string_view id = std::string_view(origin).substr(kOriginPrefix.size(), origin.size() - kOriginPrefix.size() - 1);
    for (char c : id) {
        const bool asciiLetterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!asciiLetterOrDigit) return false;
    }
    return true;
}

int runMessageLoop(int inputFd, const BrowserWorkerContext& context) {
    for (;;) {
        try {
            std::optional<Json> message = readMessage(inputFd);
            if (!message) return kExitClean;
            const std::string type = text(*message, "type");
            if (isParkRequest(*message, type)) {
                // The callback may outlive this iteration, so it holds a copy. The copy shares
                // ownership of the queue and the writeback, but actuator, slot and output stay
                // references and must outlive it.
                BrowserWorkerContext parked = context;
                context.actuator.park(text(*message, "browser_channel_id"), [parked](std::optional<Json> answer) {
                    // Noted as the answer arrives: the action's deadline runs from here.
                    const std::int64_t answeredAt = currentClock().steadyNanoseconds();
                    // Time spent in the queue counts against the action: with the default 30 s
                    // limit, 2 s of waiting leaves 28 s.
                    parked.actions->post([answer = std::move(answer), answeredAt, parked] {
                        startParkedBrowserAction(answer, answeredAt, parked);
                    });
                });
            } else if (type == "fill_result") {
                finishBrowserAction(*message, context);
            } else if (type == "fill_observations") {
                reportBrowserObservations(*message, context);
            } else {
                context.output.writeMessage(context.actuator.submitBrowserMessage(*message));
            }
        } catch (const CorvaneError& error) {
            std::string stage = failureStageOf(error);
            // Errors of other domains carry no stage, and the frame needs one.
            if (stage.empty()) stage = std::string(rawValue(CorvaneFailureStage::internalError));
            return fatal(stage, "worker_exit_" + error.domain() + "#" + std::to_string(error.code()), context);
        } catch (const std::exception&) {
            return fatal(std::string(rawValue(CorvaneFailureStage::internalError)), "worker_exit_unexpected", context);
        }
    }
}

int runBrowserWorker(const std::string& origin) {
    if (!validatedOrigin(origin)) return kExitFailure;
    const BrowserWorkerLimits limits = browserWorkerLimitsAtStart();
    auto actions = std::make_shared<dispatch::SerialExecutor>("app.corvane.requester.browser-worker.actions");
    // The origin is used for nothing else: the actuator reads it from this process's arguments.
    std::unique_ptr<BrowserActuatorConnection> actuator =
        BrowserActuatorConnection::toActuator(limits.actuatorReplyWaitMilliseconds);
    CorvaneBrowserActionSlot slot;
    // The output's handler and the context must share this one object; the context's default would
    // be another, and the handler would never see a writeback begin.
    auto writeback = std::make_shared<WritebackInProgress>();
    // The browser closing its end of the pipe is the clean end of the conversation, once a value
    // being written back has reached the vault (or its calls' deadlines have passed).
    NativeMessageOutput output(STDOUT_FILENO, [writeback] {
        if (writeback->running()) {
            corvaneDiagnostic(CorvaneFailureStage::browserActionNotDelivered, "worker_exit_awaits_writeback");
            writeback->awaitEnd();
        }
        // This runs on whichever thread was writing, so it ends the process without unwinding
        // objects other threads still use.
        std::_Exit(kExitClean);
    });
    BrowserWorkerContext context{*actuator, slot, output, actions, limits, writeback};
    const int status = runMessageLoop(STDIN_FILENO, context);
    // At once: a live action, an open park and queued work are dropped, not waited for.
    std::_Exit(status);
}

}  // namespace corvane::browser_worker
