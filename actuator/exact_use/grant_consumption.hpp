#pragma once

#include <functional>

#include "actuator/exact_use/ledgers.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The last gate of a release: consumes the grant behind a verified exact-use proof, once, while the
// requester profile store is still the one the grant was issued under. Runs on the caller's thread;
// the lifecycle lock is taken and released before the ledger's lock.

// Names the proof's grant to the ledger (its six grant keys, copied as they stand, a missing one as
// JSON null, and its "browser_admission" when that is an object) and consumes it; throws
// "CorvaneExactUse" 40 when the grant is not consumed now. The exact-use state is read once more
// first: unless it is still active and names the machine the proof was verified for (a custody
// reset landed since the checks read it), the grant is not spent. That reading and the spend run
// under withExactUseStateLocked, the lock a custody reset takes, so no reset lands between them;
// a lock that cannot be taken throws its error with the grant pending. Lock order: the exact-use
// state's locks, then the lifecycle lock (inside the reading of the profile store), then the
// ledger's.
void useConsumePendingGrant(RequesterExactUseGrantLedger& ledger, const Json& proof);

#ifdef CORVANE_TESTING
// Runs at the start of every consumption, before the exact-use state is read again (what a reset
// landing while a release is checked would do); an empty function switches it off.
void setBeforeGrantConsumptionForTesting(std::function<void()> hook);
// Runs after the last reading of the exact-use state found custody unchanged, just before the
// grant is spent; an empty function switches it off.
void setBeforeGrantSpendForTesting(std::function<void()> hook);
#endif

// True when the grant reference (exactly the six grant keys, and optionally "browser_admission")
// names the active lifecycle record's profile store and the ledger consumed it now. Every refusal
// logs "grant_consume_refused" once; it consumes nothing.
bool requesterConsumeExactUseGrant(RequesterExactUseGrantLedger& ledger, const Json& grant);

}  // namespace corvane
