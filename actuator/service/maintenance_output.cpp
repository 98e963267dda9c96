#include "actuator/service/maintenance_output.hpp"

#include <unistd.h>

#include <charconv>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"

namespace corvane {

std::string maintenanceResponseText(const Json& object) {
    try {
        return sortedKeysJSONText(object) + "\n";
    } catch (const CorvaneError&) {
        return std::string(kMaintenanceEncodingFailureText) + "\n";
    }
}

void writeMaintenanceResponse(const Json& object) { writeFully(STDOUT_FILENO, maintenanceResponseText(object)); }

namespace {

std::string resultText(const std::map<std::string, std::string>& results, const std::string& key) {
    auto it = results.find(key);
    return it == results.end() ? "" : it->second;
}

// A decimal count as the reset reports it; anything else counts as none removed.
std::int64_t decimalCount(const std::string& text) {
    std::int64_t value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return 0;
    return value;
}

}  // namespace

Json resetSuccessObject(const std::map<std::string, std::string>& cleanupResults,
                        const std::optional<std::string>& error) {
    std::string status = resultText(cleanupResults, "status");
    Json object = {
        {"authorized", !error.has_value()},
        {"status", status.empty() && !cleanupResults.count("status") ? "failed" : status},
        {"requester_custody_removed", resultText(cleanupResults, "requester_custody_removed") == "true"},
        {"roles_removed", decimalCount(resultText(cleanupResults, "roles_removed"))},
        {"vault_key_pins_preserved", resultText(cleanupResults, "vault_key_pins_preserved") == "true"},
        {"mac_admin_state_removed", false},
    };
    if (error) object["error"] = *error;
    return object;
}

Json resetFailureObject(const std::string& reasonCode, bool retryable) {
    return {{"authorized", false},
            {"error", "requester_reset_failed"},
            {"retryable", retryable},
            {"reason_code", reasonCode},
            {"mac_admin_state_removed", false}};
}

Json absenceProofObject(bool confirmed) {
    return {{"authorized", confirmed}, {"state", std::string(requesterSecureEnclaveRecoveryAllAbsent)}};
}

Json absenceUnconfirmedObject() {
    return {{"authorized", false}, {"error", "requester_absence_unconfirmed"}, {"retryable", true}};
}

Json rebindOutcomeObject(const std::string& outcome) { return {{"authorized", true}, {"status", outcome}}; }

Json rebindRefusalObject(const std::string& reasonCode) {
    bool retryable = reasonCode == "runtime_rebind_record_write_failed" || reasonCode == "runtime_rebind_unavailable";
    return {{"authorized", false}, {"status", "refused"}, {"reason_code", reasonCode}, {"retryable", retryable}};
}

Json pinStatusObject(const std::string& state) { return {{"authorized", true}, {"state", state}}; }

}  // namespace corvane
