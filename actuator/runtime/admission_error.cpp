#include "actuator/runtime/admission_error.hpp"

#include "common/failure_stage.hpp"

namespace corvane {

CorvaneError requesterBrowserAdmissionError(std::string_view reasonCode) {
    corvaneDiagnostic(CorvaneFailureStage::browserNotAdmitted, reasonCode);
    return CorvaneError(kBrowserExtensionAdmissionErrorDomain, 1);
}

}  // namespace corvane
