#pragma once

#include <string>

#include "actuator/exact_use/package_verification.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// Internals of useExecute shared by its two branches.

// The run-bundle branch, after the common part verified the proof.
Json useExecuteRunBundle(const Json& payload, const std::string& jobID, const Json& proof);

// Opens a verified package (the grant is spent by then) and gives its value trimmed; the opened
// reply's copy of the value is wiped before this returns.
std::string useOpenedSecret(const UseVerifiedPackage& verified);

// PENDING-MERGE: declared by package opening and writeback protection.
Json useDecryptPackage(const UseVerifiedPackage& verified);
Json useProtectWriteback(const Json& request);

// Wipes a text holding a secret when it leaves scope.
class UseSecretText {
public:
    explicit UseSecretText(std::string value = {}) : value_(std::move(value)) {}
    ~UseSecretText();
    UseSecretText(const UseSecretText&) = delete;
    UseSecretText& operator=(const UseSecretText&) = delete;
    const std::string& value() const { return value_; }

private:
    std::string value_;
};

// Wipes the text member `key` of a JSON object in place (a copy of a secret inside a record).
void useWipeTextMember(Json& object, const char* key);

}  // namespace corvane
