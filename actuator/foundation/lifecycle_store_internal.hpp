#pragma once

// The parts of the lifecycle store below its public calls, for the store itself and for tests
// that reach into it on purpose (to write between its steps, or to build envelopes it would not).
// None of them takes a lock: the caller holds the process lifecycle lock and, to write, the file
// lock as well.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "actuator/foundation/lifecycle_store.hpp"

namespace corvane {

Json loadRequesterLifecycleRecordUnlocked(const LocalAuthenticationContextRef& authenticationContext);
void storeRequesterLifecycleRecordLocked(const Json& record, const LocalAuthenticationContextRef& authenticationContext,
                                         const std::optional<RequesterLifecycleWriteExpectation>& expecting);
Json signedRequesterLifecycleEnvelope(const Json& record, std::int64_t generation,
                                      const std::string& previousRecordSHA256);
// Verifies against the stored high water, which it reads.
Json verifiedRequesterLifecycleEnvelope(const Json& envelope, const LocalAuthenticationContextRef& authenticationContext);
// Verifies against the given high water (none: refused).
Json verifiedRequesterLifecycleEnvelopeUnder(const Json& envelope, const std::optional<Json>& highWater);
std::optional<Json> requesterLifecycleHighWater(const LocalAuthenticationContextRef& authenticationContext);
// The high water parsed and checked from the item's bytes; refused as the stored one is.
Json requesterLifecycleHighWaterFrom(const Bytes& stored);
std::string requesterLifecycleEnvelopeHash(const Json& envelope);

// <application support>/.requester-lifecycle-write.lock
std::string requesterLifecycleWriteLockPath();

#ifdef CORVANE_TESTING
// Runs in every load after the envelope was verified outside the process lifecycle lock and
// before the lock is taken to confirm it; empty to remove. A test stores from it to show that the
// load then answers the newer record.
void setLifecycleVerificationHookForTesting(std::function<void()> hook);
// How many envelope signatures this process has checked so far: an envelope whose exact bytes
// verified before is not checked again (its high water still is).
std::uint64_t lifecycleEnvelopeSignatureVerificationsForTesting();
#endif

}  // namespace corvane
