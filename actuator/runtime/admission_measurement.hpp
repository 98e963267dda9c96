#pragma once

// The running build measured at most once for one peer admission. The checks of one admission (the
// controller check, then the lifecycle-client check that repeats it) each need the measurement; the
// first one to ask takes it and the others get that same result, the record or the same failure.
// A measurement is a fact about the build at the moment it was taken, so one never outlives the
// admission it was made for: the next connection, and every later check, measure afresh (which
// examines every file again and reads in full whatever changed).
//
// Thread contract: made, used and dropped by one admission on one thread; never shared.

#include <exception>
#include <functional>
#include <optional>

#include "actuator/runtime/runtime_measurement.hpp"

namespace corvane {

class RequesterAdmissionMeasurement {
public:
    explicit RequesterAdmissionMeasurement(std::function<RequesterMeasuredRuntime()> measure);

    // The measured runtime record; throws what the measurement threw, on every call.
    const RequesterMeasuredRuntime& measured();

private:
    std::function<RequesterMeasuredRuntime()> measure_;
    std::optional<RequesterMeasuredRuntime> measured_;
    std::exception_ptr failure_;
};

}  // namespace corvane
