#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json/json.hpp"
#include "platform/keychain/keychain.hpp"

namespace corvane {

// The file whose exclusive advisory lock, with exactUseStateLock(), makes one load-change-save of
// the exact-use state atomic across threads and across actuator processes.
inline constexpr std::string_view kExactUseStateWriteLockFileName = ".requester-exact-use-write.lock";

// The base query of the exact-use state item: its service and account, a new non-interactive
// authentication context and no authentication UI. Makes no keychain call.
keychain::ItemQuery useStateQuery();

// The state, or none when the item does not exist. While custody is locked to a previously signed
// build an existing item is refused with -25308 and its data never read. Keychain failures throw
// in the status domain; data that is not a JSON object throws the status of the query (0).
std::optional<Json> loadUseState();
#ifdef CORVANE_TESTING
// How many times this process has loaded the state so far.
std::uint64_t useStateLoadsForTesting();
#endif
// Stores the canonical JSON of the state: update, else add (after first unlock, this device only).
void saveUseState(const Json& state);

// Forgets the state's unwrap key and leaves a vacant state holding its pins (or no item when it has
// none). True only when a key representation was there to remove: a state without one removes
// nothing, so a repeated reset does not report a key it never had.
bool useVacateCustody(const std::optional<Json>& state);

// Deletes the state item when it exists but cannot be read as a state: an item that does not open
// (-26275) or data that is not a JSON object. True when it did; false when the state loads or there
// is none. Any other failure (a locked item, an I/O error) throws in the status domain, nothing
// deleted. For the device owner's erase only: the pins of a discarded state are lost.
bool useDiscardUnreadableState();

// {authorized true, custody_state "verified", …} for an active state, else
// {authorized false, custody_state "unavailable"}. Never throws.
Json exactUseCustodyStatus();
// What a reset of exact-use custody did: authorized and custodyRemoved together on success, with
// roleRemoved when there was a key to remove; all false on failure.
struct ExactUseReset {
    bool authorized = false;
    bool custodyRemoved = false;
    bool roleRemoved = false;

    bool operator==(const ExactUseReset&) const = default;
};

// Vacates custody. Logs and answers all false on failure; never throws.
ExactUseReset resetExactUseCustody();

// The process-wide lock of the exact-use state. Every load-change-save sequence holds it together
// with the file lock through withExactUseStateLocked; nothing that holds it calls a locking
// operation again (it is not recursive).
std::mutex& exactUseStateLock();
// Runs the body holding exactUseStateLock() and then the exclusive file lock. A lock file that
// cannot be opened or locked throws in the status domain (-25308), nothing having been read.
void withExactUseStateLocked(const std::function<void()>& body);

// Serialises the setup steps of one Mac (prepare, enroll, activate, finalize), so that two setups
// running at once cannot replace each other's pending state or delete each other's key. Taken
// before exactUseStateLock() and the lifecycle locks, never after them.
std::mutex& requesterSetupMutex();

}  // namespace corvane
