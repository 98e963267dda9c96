#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/request_memory.hpp"

namespace corvane {

// The custody marker names the signed build that last stored custody: its signing identifier,
// team and designated requirement, in <application support>/requester-custody-marker.json. A
// later build with the same identifier that fails the recorded requirement finds custody locked.

// The marker's path, built afresh at every call.
std::string requesterCustodyMarkerURL();

// Records the running build (the actuator's own executable); never throws. A build without an
// identifier or designated requirement removes the marker instead.
void recordRequesterCustodyMarker();
// The same for the executable at this path.
void recordRequesterCustodyMarker(const std::string& executablePath);

// Removes the temporary files that marker writes a crash cut off left beside the marker: for a
// caller that holds the lifecycle write lock, under which every marker is recorded. How many went.
std::size_t removeLeftoverCustodyMarkerWrites();

// Whether the marker file exists (whatever it holds). Never throws.
bool requesterCustodyMarkerPresent();

// True only when the marker names the running build's identifier and the running build fails the
// recorded requirement; every failure to decide counts as not locked. Never throws. The marker and
// the running executable are looked up at every call; for this process's own build, what the same
// marker bytes decided for the same running file is remembered (only a decision that did not rest
// on a failed read).
bool requesterCustodyLockedToPreviousBuild();
// The same decision for the running process `pid`.
bool requesterCustodyLockedToPreviousBuild(std::int32_t pid);

// One request's custody verdict: while a scope is open on this thread, the first check of this
// process's own build decides, and the thread's later checks give the same answer without looking
// at the marker and the running executable again, as the request reads its lifecycle record once
// (RequesterLifecycleRequestScope holds one). Nested scopes share the outer one's verdict; it is
// forgotten when the outermost ends and when this thread records the marker. Only for a request
// that does not wait: checks made after a wait must see what changed meanwhile.
struct CustodyVerdictKind;
using CustodyVerdictMemory = RequestMemory<CustodyVerdictKind, bool>;
using CustodyVerdictScope = CustodyVerdictMemory::Scope;

#ifdef CORVANE_TESTING
// How many times this process's own build was looked up (a verdict the request remembered is not).
std::uint64_t custodyOwnBuildLookupsForTesting();
#endif

}  // namespace corvane
