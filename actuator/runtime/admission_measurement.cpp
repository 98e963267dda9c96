/*
 * Runs the measuring function on the first request and keeps its result or its exception for the
 * later ones.
 */
#include "actuator/runtime/admission_measurement.hpp"

#include <utility>

namespace corvane {

RequesterAdmissionMeasurement::RequesterAdmissionMeasurement(std::function<RequesterMeasuredRuntime()> measure)
    : measure_(std::move(measure)) {}

const RequesterMeasuredRuntime& RequesterAdmissionMeasurement::measured() {
    if (!measured_ && !failure_) {
        try {
            measured_ = measure_();
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    if (failure_) std::rethrow_exception(failure_);
    // The reference points into this object and must not be used after it is gone.
    return *measured_;
}

}  // namespace corvane
