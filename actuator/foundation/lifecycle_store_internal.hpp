#pragma once

// The parts of the lifecycle store below its public calls, for the store itself and for tests
// that reach into it on purpose (to write between its steps, or to build envelopes it would not).
// None of them takes a lock: the caller holds the process lifecycle lock and, to write, the file
// lock as well.

#include <cstdint>
#include <optional>
#include <string>

#include "actuator/foundation/lifecycle_store.hpp"

namespace corvane {

Json loadRequesterLifecycleRecordUnlocked(const LocalAuthenticationContextRef& authenticationContext);
void storeRequesterLifecycleRecordLocked(const Json& record, const LocalAuthenticationContextRef& authenticationContext,
                                         const std::optional<RequesterLifecycleWriteExpectation>& expecting);
Json signedRequesterLifecycleEnvelope(const Json& record, std::int64_t generation,
                                      const std::string& previousRecordSHA256);
Json verifiedRequesterLifecycleEnvelope(const Json& envelope, const LocalAuthenticationContextRef& authenticationContext);
std::optional<Json> requesterLifecycleHighWater(const LocalAuthenticationContextRef& authenticationContext);
std::string requesterLifecycleEnvelopeHash(const Json& envelope);

// <application support>/.requester-lifecycle-write.lock
std::string requesterLifecycleWriteLockPath();

}  // namespace corvane
