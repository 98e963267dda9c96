#pragma once

#include <map>
#include <string>

#include "actuator/runtime/runtime_measurement.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The five values of a measured runtime that a lifecycle record pins, keyed by their record field
// names (requesterRuntimePinFieldNames), each the trimmed text of its measured value.
std::map<std::string, std::string> requesterRuntimePinFields(const RequesterMeasuredRuntime& measured);

// An active record pins the runtime; a setup_pending one only while the current millisecond is
// before its expiry; nothing else does.
bool requesterLifecyclePinsRuntime(const Json& lifecycle);

// Every pin of the record, trimmed, equals its measured value; a missing pin never matches.
bool requesterRuntimePinMatches(const Json& lifecycle, const RequesterMeasuredRuntime& measured);

// The start-up self-check: measures the running build and refuses when the lifecycle record pins
// another one. Returns the measured runtime.
RequesterMeasuredRuntime requesterRuntimeMeasuredBrowserToolchain();

}  // namespace corvane
