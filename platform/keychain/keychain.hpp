#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/corvane_error.hpp"
#include "platform/bytes.hpp"
#include "platform/local_auth/local_authentication.hpp"
#include "platform/paths/paths.hpp"
#include "platform/request_memory.hpp"

namespace corvane::keychain {

// Keychain results keep the platform's status codes, so callers test for the same numbers.
using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUserCanceled = -128;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
// The item's file exists but cannot be opened as an item (bad format, failed authentication).
inline constexpr OSStatus errSecDecode = -26275;

inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

inline CorvaneError osStatusError(OSStatus status, std::string description = {}) {
    return CorvaneError(kOSStatusErrorDomain, status, std::move(description));
}

// When an item may be read. This store holds items of this user on this machine only, so the
// accessibility is recorded and kept, not enforced.
enum class Accessibility : std::uint8_t {
    afterFirstUnlockThisDeviceOnly = 1,
    whenUnlockedThisDeviceOnly = 2,
};

// One generic-password item, addressed by service and account. Every query carries an
// authentication context and forbids authentication UI: this store never prompts.
struct ItemQuery {
    std::string service;
    std::string account;
    local_auth::LocalAuthenticationContextRef authenticationContext;
    bool failAuthenticationUI = true;
    // Whether a read may keep the opened data in this process's memory of opened items (see
    // forgetOpenedItems). False for an item whose owner keeps no copy of it in memory: every read
    // opens its file again, and what it opened is wiped once the reader lets go.
    bool rememberOpened = true;
};

// Items larger than this are refused on write (errSecParam) and reported damaged on read.
inline constexpr std::size_t kMaximumItemBytes = 16 * 1024 * 1024;

// Whether the item exists (errSecSuccess or errSecItemNotFound); does not open it.
OSStatus itemPresence(const ItemQuery& query);
// The item's data.
OSStatus copyItemData(const ItemQuery& query, Bytes& data);
// The same data, shared with the store's memory of the opened item instead of copied (the largest
// items are about 13 KB and are read on every request). Never changed once handed out.
OSStatus copySharedItemData(const ItemQuery& query, std::shared_ptr<const SecretBytes>& data);
// The item's accessibility, as set when it was added.
OSStatus copyItemAccessibility(const ItemQuery& query, Accessibility& accessibility);
// Replaces the data of an existing item; its accessibility stays. errSecItemNotFound when absent.
OSStatus updateItemData(const ItemQuery& query, const Bytes& data);
// Adds a new item; errSecDuplicateItem when one exists.
OSStatus addItem(const ItemQuery& query, Accessibility accessibility, const Bytes& data);
// Deletes the item; errSecItemNotFound when absent.
OSStatus deleteItem(const ItemQuery& query);

// Drops, and wipes once no reader holds it, every item this process remembers having opened. An
// item's own entries are dropped whenever this process changes or deletes it and whenever a read
// finds its file changed or gone; this drops the others too, for a custody reset after which no
// opened custody item may be left in memory.
void forgetOpenedItems();

// Removes what item writes that a crash cut off left beside the items (their temporary files),
// under the store's lock, which every write holds while its temporary file exists. How many went;
// none without a trusted keychain directory. The service's start calls it.
std::size_t removeCutOffItemWrites();

// <application support>/Keychain: the item files, the lock and the device keys.
std::string keychainDirectory();
// Creates the application-support and keychain directories, or checks existing ones (see
// paths::ensureDirectory); false when either cannot be made or is not a private directory of this
// user, which every operation reports as errSecIO.
bool prepareKeychainDirectory();
// The same outcome, with the keychain directory's descriptor: existing directories are examined
// through descriptors (the keychain directory inside the one examined above it, one path walk) and
// only missing ones made as above. Null when either cannot be made or is not private.
std::shared_ptr<const paths::ExaminedDirectory> preparedKeychainDirectory();

// One request's examination of the directories: while a scope is open on this thread, the first
// read (or preparedKeychainDirectory) that finds them trusted keeps the keychain directory's
// descriptor, and the thread's later reads open their items through it without examining the
// directories again, as the request reads its lifecycle record once. A missing or untrusted
// directory is examined again at every read. Nested scopes share the outer one's; the directory is
// dropped when the outermost ends and when this thread changes the store. Only for a request that
// does not wait: reads after a wait must see what changed meanwhile. The items' sealing key, once
// an item was opened through the kept directory, is kept beside it the same way (and wiped with it).
struct KeychainDirectoryKind;
struct KeychainRequestReading {
    std::shared_ptr<const paths::ExaminedDirectory> directory;
    std::optional<SecretBytes> sealingKey;
};
using KeychainDirectoryMemory = RequestMemory<KeychainDirectoryKind, KeychainRequestReading>;
using KeychainDirectoryScope = KeychainDirectoryMemory::Scope;

enum class KeychainOperation { presence, copy, update, add, remove };

#ifdef CORVANE_TESTING

// Makes the next `times` calls of the operation (every call when negative) on the account (any
// account when empty) return the status without touching the store.
void injectKeychainStatusForTesting(KeychainOperation operation, const std::string& account, OSStatus status,
                                    int times = -1);
void clearKeychainStatusInjectionsForTesting();
// How many item files this process has read and opened with their sealing key so far (reads
// answered for an unchanged file are not counted).
std::uint64_t itemFilesOpenedForTesting();
// How many opened items of the address this process remembers (of any version of its file).
std::size_t openedItemsRememberedForTesting(const ItemQuery& query);
// Whether any opened item this process remembers holds these bytes in its data.
bool openedItemsHoldForTesting(const Bytes& bytes);
// Called with an opened item's data right after its wipe, while the buffer still exists, so a
// test can read what is left in it. An empty function switches the observer off.
void setOpenedItemWipeObserverForTesting(std::function<void(const Bytes& wiped)> observer);
#endif

}  // namespace corvane::keychain
