#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// A setup of this machine that holds custody without having finished: its exact-use state is
// pending or already active while no lifecycle record is active. It can be finished only through
// the lifecycle client with its own invitation, so it holds the machine until that invitation
// expires and is rolled back from then on.
struct RequesterSetupHold {
    // Exact-use custody was activated but the lifecycle record never finalized: the setup was cut
    // off between activation and finalization.
    bool interrupted = false;
    std::string artifactDigest;
    // The invitation's expiry: the last moment the setup can be finished.
    std::int64_t untilEpochMs = 0;

    bool operator==(const RequesterSetupHold&) const = default;
};

// What holds the machine's setup at `nowEpochMs`, read from both custody halves without changing
// anything: an activated state whose pending lifecycle record is still there to finalize (whatever
// the time, until it is rolled back), or a pending state within its invitation's window whose
// artifact its lifecycle half has not burnt. None when the lifecycle record is active or cannot be
// read, when the exact-use state cannot be read, or when nothing holds: a setup that nothing can
// finish any more (its ceremony ended by the core, say) holds nothing, even before it is rolled
// back.
std::optional<RequesterSetupHold> requesterSetupHold(std::int64_t nowEpochMs);

// Rolls back a setup that can no longer be finished: an exact-use state, pending or activated,
// whose lifecycle record is not active, once its invitation has expired, its lifecycle half has
// burnt its artifact, or (activated) its pending lifecycle record is gone; its pending lifecycle
// record for the same artifact goes with it (machine identity key deleted, artifact burnt until the
// record's expiry). The vault pins stay. Custody whose lifecycle record is active or unreadable is
// never touched. True when something was rolled back. Throws what the keychain and the lifecycle
// store throw. The caller holds requesterSetupMutex() and no exact-use or lifecycle lock.
bool rollBackLapsedRequesterSetup(std::int64_t nowEpochMs);

// Rolls back a lapsed setup (as above) under requesterSetupMutex(), logging what it did or why it
// could not; never throws. The service's start and a failed enrollment call it.
void settleLapsedRequesterSetup();

// Ends the setup of this artifact for good, as when the core ended its ceremony: its pending
// lifecycle record is rolled back and its exact-use state vacated, pending or activated (an
// activated one only while the lifecycle record is readable and not active), so that it stops
// holding the machine. What belongs to another setup stays. Takes requesterSetupMutex() itself;
// throws what the keychain and the lifecycle store throw.
void abandonRequesterSetup(const std::string& artifactDigest);

}  // namespace corvane
