/*
 * Makes the admission errors: the reason is logged at the current thread's stage, and the error
 * returned is the same whatever the reason.
 */
#include "actuator/runtime/admission_error.hpp"

namespace corvane {

namespace {

// One value per thread, so a scope opened on one thread leaves the stage of the others alone.
thread_local CorvaneFailureStage admissionStage = CorvaneFailureStage::browserNotAdmitted;

CorvaneError admissionError() {
    return CorvaneError(kBrowserExtensionAdmissionErrorDomain,
                        static_cast<std::int64_t>(BrowserExtensionAdmissionErrorCode::notAdmitted));
}

}  // namespace

CorvaneError requesterBrowserAdmissionError(std::string_view reasonCode) {
    corvaneDiagnostic(admissionStage, reasonCode);
    return admissionError();
}

CorvaneError requesterBrowserAdmissionError(std::string_view reasonCode, const std::string& path) {
    try {
        // Joining the strings can throw when memory runs out, and the caller must still get its
        // refusal.
        corvaneDiagnostic(admissionStage, std::string(reasonCode) + " file=" + path);
    } catch (...) {
        // As every line: dropped when it cannot be made.
    }
    return admissionError();
}

RequesterAdmissionStageScope::RequesterAdmissionStageScope(CorvaneFailureStage stage) : previous_(admissionStage) {
    admissionStage = stage;
}

// Scopes on a thread must end in reverse order, or an outer stage is overwritten.
RequesterAdmissionStageScope::~RequesterAdmissionStageScope() { admissionStage = previous_; }

}  // namespace corvane
