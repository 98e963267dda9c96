#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/json/json.hpp"

namespace corvane {

using ExactUsePayloadMatcher = std::function<bool(const Json& binding, const Json& payload)>;

// The process-wide registry of signed grants waiting for their delivery and of proofs already
// consumed. A new process starts empty under a new session epoch.
class RequesterExactUseGrantLedger {
public:
    RequesterExactUseGrantLedger(std::string helperSessionEpoch, std::int64_t pendingLifetimeMillis,
                                 ExactUsePayloadMatcher payloadMatchesRequest)
        : helperSessionEpoch_(std::move(helperSessionEpoch)),
          pendingLifetimeMillis_(pendingLifetimeMillis),
          payloadMatchesRequest_(std::move(payloadMatchesRequest)) {}

    const std::string& helperSessionEpoch() const { return helperSessionEpoch_; }
    std::int64_t pendingLifetimeMillis() const { return pendingLifetimeMillis_; }

private:
    const std::string helperSessionEpoch_;
    const std::int64_t pendingLifetimeMillis_;
    const ExactUsePayloadMatcher payloadMatchesRequest_;
    std::mutex lock_;
    std::map<std::string, Json> pendingGrants_;
    std::map<std::string, std::int64_t> consumedProofs_;
};

// The process-wide registry of writebacks the actuator has authorized.
class UseWritebackAuthorizationLedger {
public:
    UseWritebackAuthorizationLedger() = default;

private:
    std::mutex lock_;
    std::map<std::string, Json> authorizations_;
};

// Whether a delivery payload matches the signed request binding. The run-bundle and browser
// comparisons are not built yet, so every payload is refused.
bool exactUsePayloadMatchesRequest(const Json& binding, const Json& payload);

}  // namespace corvane
