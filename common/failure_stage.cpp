/*
 * Maps failure stages to their raw strings and back through one constant table, and builds the
 * diagnostic lines that carry those strings. A refusal line is folded into an ordinary check line,
 * so both kinds leave through the same single write to the system log.
 */
#include "common/failure_stage.hpp"

#include <array>
#include <utility>

#include "platform/log/system_log.hpp"

namespace corvane {

namespace {

// Both lookups scan this table, so a new stage needs a row here and a larger array size; a stage
// without a row would read as corvane_internal_error.
constexpr std::array<std::pair<CorvaneFailureStage, std::string_view>, 8> kStages{{
    {CorvaneFailureStage::browserNotAdmitted, "browser_not_admitted"},
    {CorvaneFailureStage::machineSetupNotAuthorized, "machine_setup_not_authorized"},
    {CorvaneFailureStage::secretUseNotAuthorized, "secret_use_not_authorized"},
    {CorvaneFailureStage::browserActionNotDelivered, "browser_action_not_delivered"},
    {CorvaneFailureStage::internalError, "corvane_internal_error"},
    {CorvaneFailureStage::runtimeNotVerified, "runtime_not_verified"},
    {CorvaneFailureStage::commandNotDelivered, "command_not_delivered"},
    {CorvaneFailureStage::coreAnswerNotDelivered, "core_answer_not_delivered"},
}};

}  // namespace

std::string_view rawValue(CorvaneFailureStage stage) {
    for (const auto& [candidate, raw] : kStages) {
        if (candidate == stage) return raw;
    }
    return "corvane_internal_error";
}

// The match is exact and case-sensitive, and an unknown string gives none instead of falling back
// to internalError as the opposite direction does.
std::optional<CorvaneFailureStage> failureStageFromRawValue(std::string_view raw) {
    for (const auto& [stage, candidate] : kStages) {
        if (candidate == raw) return stage;
    }
    return std::nullopt;
}

void corvaneRefusalDiagnostic(CorvaneFailureStage stage, std::string_view check, std::string_view reason) {
    try {
        // Building this string can itself throw when memory runs out, before corvaneDiagnostic and
        // its own handler are entered.
        std::string checkAndReason(check);
        checkAndReason += " reason=";
        checkAndReason += reason;
        corvaneDiagnostic(stage, checkAndReason);
    } catch (...) {
        // As every line: dropped when it cannot be made.
    }
}

void corvaneDiagnostic(CorvaneFailureStage stage, std::string_view check) {
    try {
        std::string message = "stage=";
        message += rawValue(stage);
        message += " check=";
        message += check;
        log::writeErrorRecord({kDiagnosticSubsystem, kDiagnosticCategory, std::move(message)});
    } catch (...) {
        // A line that cannot be written is dropped; logging never changes what the caller does.
    }
}

}  // namespace corvane
