#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/corvane_error.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// Runs one exact-use delivery job that a delivery-job poller took from the core: the browser
// executor against the in-app browser, or a run-bundle command with its secrets in its
// environment. Every check that needs no secret runs before the grant is consumed; after that the
// grant stays spent whatever happens. The secret never appears in a reply.
//
// Thread contract: stateless; runs on the calling poller's thread and blocks it while the child
// runs. The grant and writeback ledgers guard themselves; no lock is held across the child.

// One job to run: the core's job id as it came, and its delivery payload, already authorized
// (exact-use proof and open requests added). The payload is the core's record and stays as it came.
struct ExactUseExecutionJob {
    std::string jobID;
    Json payload;
    // Called just before the command (or the browser executor) is let run, after the grant was
    // spent and the secrets opened: what must be known before it can have begun. When it throws,
    // the job fails with its error and the command never starts.
    std::function<void()> beforeCommandStarts;
};

// What a job that ran reports. `details` go to the core unchanged in the poller's acknowledgement;
// `exitCode` is the command's status for a run bundle (none for the browser executor);
// `protectedPackage` is the package a generated value was sealed into, when there was one.
struct ExactUseExecutionReply {
    Json details;
    std::optional<std::int64_t> exitCode;
    std::optional<Json> protectedPackage;
};

// A job refused before its grant was spent: nothing of it ran. `reason` says why in words the
// poller sends the core for the agent ("not run: …"), never holding a secret; `logReason` says it
// for the log line, a snake_case code and facts of its own ("working_directory_missing
// directory=/srv/x").
class ExactUseJobNotRun : public CorvaneError {
public:
    ExactUseJobNotRun(const CorvaneError& cause, std::string reason, std::string logReason)
        : CorvaneError(cause.domain(), cause.code(), cause.description()),
          reason_(std::move(reason)),
          logReason_(std::move(logReason)) {}
    const std::string& reason() const { return reason_; }
    const std::string& logReason() const { return logReason_; }

private:
    std::string reason_;
    std::string logReason_;
};

// The poller's entry: the reply of useExecute, or the generic lifecycle error (ExactUseJobNotRun for
// a job refused before its grant was spent). A specific failure is logged once as
// "exact_use_execute_<domain>#<code>", at stage "command_not_delivered" for a run bundle and
// "browser_action_not_delivered" otherwise, followed for a job that never ran by its
// "reason=<logReason>", and never reaches the caller. Without platform custody it refuses at once,
// unlogged.
ExactUseExecutionReply executeExactUse(const ExactUseExecutionJob& job);

// The reply or the specific error of the step that failed.
ExactUseExecutionReply useExecute(const ExactUseExecutionJob& job);

}  // namespace corvane
