/*
 * Compares a lifecycle record with a measured runtime on five digest fields. One table pairs each
 * record field with the measured member that supplies it; the pin map is built from that table,
 * and the match walks the shared list of pin names over the map. Whether a record pins anything at
 * all is a separate question, answered from its state and the clock, and the match does not ask
 * it.
 */
#include "actuator/runtime/runtime_pins.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/clock/clock.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {
namespace {

// Record field and the measured value it takes, in the order of the pin names.
using PinSource = std::string RequesterMeasuredRuntime::*;
constexpr std::array<std::pair<std::string_view, PinSource>, 5> kPinSources{{
    {"requester_runtime_digest", &RequesterMeasuredRuntime::runtimeDigest},
    {"requester_runtime_manifest_sha256", &RequesterMeasuredRuntime::runtimeManifestSHA256},
    {"requester_runtime_receipt_carrier_sha256", &RequesterMeasuredRuntime::receiptCarrierSHA256},
    {"requester_runtime_receipt_carrier_cdhash", &RequesterMeasuredRuntime::receiptCarrierCdhash},
    {"requester_runtime_receipt_resource_sha256", &RequesterMeasuredRuntime::receiptResourceSHA256},
}};
// Catches a pin added to one list and not the other; it compares counts, not names.
static_assert(kPinSources.size() == requesterRuntimePinFieldNames.size());

}  // namespace

std::map<std::string, std::string> requesterRuntimePinFields(const RequesterMeasuredRuntime& measured) {
    std::map<std::string, std::string> fields;
    for (const auto& [field, value] : kPinSources) fields.emplace(field, text::trimWhitespaceAndNewlines(measured.*value));
    return fields;
}

bool requesterLifecyclePinsRuntime(const Json& lifecycle) {
    std::string state = textField(lifecycle, "state");
    if (state == "active") return true;
    if (state != "setup_pending") return false;
    // A missing expiry reads as 0, which has long passed, so such a record pins nothing.
    std::int64_t expires = intField(lifecycle, "expires_at_epoch_ms").value_or(0);
    return currentClock().wallMilliseconds() < expires;
}

bool requesterRuntimePinMatches(const Json& lifecycle, const RequesterMeasuredRuntime& measured) {
    std::map<std::string, std::string> pins = requesterRuntimePinFields(measured);
    for (std::string_view name : requesterRuntimePinFieldNames) {
        if (textField(lifecycle, name) != pins[std::string(name)]) return false;
    }
    return true;
}

}  // namespace corvane
