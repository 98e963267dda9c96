#include "actuator/runtime/admission_error.hpp"

#include "common/failure_stage.hpp"

namespace corvane {

CorvaneError requesterBrowserAdmissionError(std::string_view reasonCode) {
    corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted, reasonCode);
    return CorvaneError(kBrowserExtensionAdmissionErrorDomain,
                        static_cast<std::int64_t>(BrowserExtensionAdmissionErrorCode::notAdmitted));
}

}  // namespace corvane
