/*
 * Builds the process-wide pair of ledgers on first use and hands out references to them; the
 * start-up call and both accessors go through the same one-time construction.
 */
#include "actuator/exact_use/process_ledgers.hpp"

#include "actuator/foundation/process_constants.hpp"
#include "actuator/exact_use/payload_matching.hpp"

namespace corvane {

namespace {

struct RequesterProcessLedgers {
    UseWritebackAuthorizationLedger writebackLedger;
    // The session epoch is read once, when the pair is constructed, and the payload matcher is
    // handed over as the ledger's comparison.
    RequesterExactUseGrantLedger grantLedger{requesterHelperSessionEpoch(), setupLifecyclePendingMaxAgeMillis,
                                             exactUsePayloadMatchesRequest};
};

// Threads racing on first use wait for one construction; if it throws, the flag stays unset and
// the next call tries again.
std::once_flag ledgersOnce;
RequesterProcessLedgers* ledgers = nullptr;

RequesterProcessLedgers& processLedgers() {
    // Never destroyed: connections and timers may still reach the ledgers while the process exits.
    std::call_once(ledgersOnce, [] { ledgers = new RequesterProcessLedgers(); });
    return *ledgers;
}

}  // namespace

void initializeRequesterProcessLedgers() { processLedgers(); }

UseWritebackAuthorizationLedger& useWritebackAuthorizationLedger() { return processLedgers().writebackLedger; }
RequesterExactUseGrantLedger& requesterExactUseGrantLedger() { return processLedgers().grantLedger; }

}  // namespace corvane
