#include "platform/keychain/keychain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <compare>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bounded_cache.hpp"
#include "platform/crypto/chacha20_poly1305.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/random.hpp"
#include "platform/files/exclusive_file_lock.hpp"
#include "platform/keychain/file_io.hpp"
#include "platform/log/system_log.hpp"
#include "platform/paths/paths.hpp"
#include "platform/device_key/machine_bound_key.hpp"

namespace corvane::keychain {

namespace {

// Item file: "CVKC" ‖ format version ‖ accessibility ‖ nonce ‖ ChaCha20-Poly1305(data) ‖ tag, with
// the six header bytes, the service, a NUL and the account as associated data, so an item file
// moved to another name, or with its accessibility changed, does not open.
constexpr std::uint8_t kItemMagic[4] = {'C', 'V', 'K', 'C'};
constexpr std::uint8_t kItemFormatVersion = 1;
constexpr std::size_t kItemHeaderBytes = 6;
constexpr const char* kKeychainDirectoryName = "Keychain";
constexpr const char* kDeviceKeyFileName = ".keychain-key";
constexpr const char* kLockFileName = ".lock";
constexpr std::string_view kDeviceKeyPurpose = "corvane-keychain-item-sealing-key-v1";
constexpr const char* kKeychainLogSubsystem = "app.corvane.requester.keychain";
constexpr const char* kKeychainLogCategory = "items";

#ifdef CORVANE_TESTING
struct Injection {
    KeychainOperation operation;
    std::string account;
    OSStatus status;
    int remaining;
};
std::mutex injectionLock;
std::vector<Injection> injections;
#endif

// A status a test asked for in place of the operation; always none in a release build.
std::optional<OSStatus> injectedStatus([[maybe_unused]] KeychainOperation operation,
                                       [[maybe_unused]] const ItemQuery& query) {
#ifdef CORVANE_TESTING
    std::lock_guard guard(injectionLock);
    for (auto it = injections.begin(); it != injections.end(); ++it) {
        if (it->operation != operation || (!it->account.empty() && it->account != query.account)) continue;
        OSStatus status = it->status;
        if (it->remaining > 0 && --it->remaining == 0) injections.erase(it);
        return status;
    }
#endif
    return std::nullopt;
}

bool validAddress(const ItemQuery& query) {
    // The NUL separates service from account in the item's name; neither may contain one.
    return query.service.find('\0') == std::string::npos && query.account.find('\0') == std::string::npos;
}

// An item's file name is a digest of its address alone, worked out once per address: every request
// reads the same handful of items (the lifecycle record, its high water, the machine key) several
// times. Room for all of them and a few more; a forgotten name is simply worked out again.
constexpr std::size_t kItemFileNameEntries = 16;

std::string itemFileName(const ItemQuery& query) {
    static auto* const names =  // never destroyed: pool threads may still read items while the process exits
        new BoundedCache<std::pair<std::string, std::string>, std::string>(kItemFileNameEntries);
    std::pair<std::string, std::string> address{query.service, query.account};
    if (std::optional<std::string> known = names->find(address)) return std::move(*known);
    crypto::Sha256Hasher hasher;
    hasher.update(query.service);
    hasher.update(std::string_view("\0", 1));
    hasher.update(query.account);
    auto digest = hasher.finish();
    std::string name = hexEncode(digest.data(), digest.size());
    names->insert(address, name);
    return name;
}

std::string itemPath(const ItemQuery& query) { return paths::joinPath(keychainDirectory(), itemFileName(query)); }

// Reads need no directory: a missing one holds no items. One that exists must be trusted, as must
// the application-support directory above it, or a link or another user's directory could hand
// this store items and a device key of someone else's choosing. None when either is untrusted;
// else the keychain directory examined through the one above it, its descriptor open when it is
// there, so that the item a read then opens is in the directory examined.
std::optional<paths::ExaminedDirectory> examinedKeychainDirectory() {
    paths::ExaminedDirectory support = paths::openExaminedDirectory(AT_FDCWD, paths::applicationSupportDirectory());
    if (support.trust == paths::DirectoryTrust::untrusted) return std::nullopt;
    if (support.trust == paths::DirectoryTrust::absent) return support;
    paths::ExaminedDirectory keychain = paths::openExaminedDirectory(support.fd.get(), kKeychainDirectoryName);
    if (keychain.trust == paths::DirectoryTrust::untrusted) return std::nullopt;
    return keychain;
}

// The directory a read goes through: examined now, or within a scope the one its first read
// examined and found trusted (a missing or untrusted one is examined again at every read). Null
// when untrusted.
std::shared_ptr<const paths::ExaminedDirectory> keychainDirectoryForReading() {
    if (const KeychainRequestReading* trusted = KeychainDirectoryMemory::recalled()) return trusted->directory;
    std::optional<paths::ExaminedDirectory> examined = examinedKeychainDirectory();
    if (!examined) return nullptr;
    auto directory = std::make_shared<const paths::ExaminedDirectory>(std::move(*examined));
    // Kept, its descriptor open, until the request ends or this thread changes the store.
    if (directory->trust == paths::DirectoryTrust::trusted) KeychainDirectoryMemory::keep({directory, std::nullopt});
    return directory;
}

// The sealing key's file when what is in its place is no file at all (a pipe, a socket, a device or
// a directory), named in a line as an item file is (statusOfFailedRead): nothing else tells an
// operator which file it is. Looked at without opening it, once its reading failed.
void nameSealingKeyNotAFile(int directory, const std::string& name) {
    struct stat there {};
    if (::fstatat(directory, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(there.st_mode) || S_ISLNK(there.st_mode)) return;
    const files::FileNotOpened what{0, static_cast<mode_t>(there.st_mode & S_IFMT)};
    try {
        log::writeErrorRecord({kKeychainLogSubsystem, kKeychainLogCategory,
                               "keychain_item_not_a_file file=" + paths::joinPath(keychainDirectory(), kDeviceKeyFileName) +
                                   " type=" + std::string(what.word())});
    } catch (...) {
        // A line that cannot be made is dropped: the read fails as it would without it.
    }
}

// Sealed under a device key of its own, bound to this machine like the enclave's. A write makes or
// checks the directories first. A read has just examined them (keychainDirectoryForReading) and found
// its item inside, so it does not examine them a second time and looks at the key file through the
// examined directory's descriptor.
std::optional<SecretBytes> itemSealingKeyForWriting() {
    try {
        if (!prepareKeychainDirectory()) return std::nullopt;
        return device_key::loadMachineBoundKey(keychainDirectory(), kDeviceKeyFileName, kDeviceKeyPurpose);
    } catch (const CorvaneError&) {
        nameSealingKeyNotAFile(AT_FDCWD, paths::joinPath(keychainDirectory(), kDeviceKeyFileName));
        return std::nullopt;
    }
}

// Within a request, the key read through the directory it keeps is kept with it: the request's
// later items open under it without looking at the key file again.
std::optional<SecretBytes> itemSealingKeyForReading(const paths::ExaminedDirectory& directory) {
    const KeychainRequestReading* kept = KeychainDirectoryMemory::recalled();
    const bool keptDirectory = kept != nullptr && kept->directory.get() == &directory;
    if (keptDirectory && kept->sealingKey) return kept->sealingKey;
    try {
        SecretBytes key = device_key::loadMachineBoundKeyAt(directory.fd.get(), keychainDirectory(),
                                                            kDeviceKeyFileName, kDeviceKeyPurpose);
        if (keptDirectory) KeychainDirectoryMemory::keep({kept->directory, key});
        return key;
    } catch (const CorvaneError&) {
        nameSealingKeyNotAFile(directory.fd.get(), kDeviceKeyFileName);
        return std::nullopt;
    }
}

Bytes associatedData(const std::uint8_t* header, const ItemQuery& query) {
    std::string aad(reinterpret_cast<const char*>(header), kItemHeaderBytes);
    aad += query.service;
    aad.push_back('\0');
    aad += query.account;
    return bytesOf(aad);
}

std::optional<Accessibility> accessibilityOfHeader(const Bytes& file) {
    if (file.size() < kItemHeaderBytes || std::memcmp(file.data(), kItemMagic, sizeof kItemMagic) != 0 ||
        file[4] != kItemFormatVersion) {
        return std::nullopt;
    }
    switch (file[5]) {
        case static_cast<std::uint8_t>(Accessibility::afterFirstUnlockThisDeviceOnly):
            return Accessibility::afterFirstUnlockThisDeviceOnly;
        case static_cast<std::uint8_t>(Accessibility::whenUnlockedThisDeviceOnly):
            return Accessibility::whenUnlockedThisDeviceOnly;
        default:
            return std::nullopt;
    }
}

// An item file that is no file at all (a pipe, a socket, a device or a directory in its place) is
// damage like any other, and is named in a line: nothing else tells an operator which file it is.
OSStatus statusOfFailedRead(const std::string& path, const files::FileNotOpened& why) {
    if (why.error == 0 && why.type != S_IFREG) {
        log::writeErrorRecord({kKeychainLogSubsystem, kKeychainLogCategory,
                               "keychain_item_not_a_file file=" + path + " type=" + std::string(why.word())});
    }
    if (why.error == ENOENT) return errSecItemNotFound;
    return why.error == 0 || why.error == ELOOP ? errSecDecode : errSecIO;
}

// The item file's bytes: errSecItemNotFound when absent, errSecDecode when it is not a file of
// ours, errSecIO when it cannot be read.
OSStatus readItemFile(const ItemQuery& query, Bytes& file) {
    files::FileNotOpened why;
    const std::string path = itemPath(query);
    auto content = readSmallRegularFile(path, kMaximumItemBytes + 64, &why);
    if (!content) return statusOfFailedRead(path, why);
    file = std::move(*content);
    return errSecSuccess;
}

OSStatus openItem(const ItemQuery& query, const Bytes& file, const SecretBytes& key, Bytes& data) {
    if (!accessibilityOfHeader(file)) return errSecDecode;
    try {
        Bytes sealed(file.begin() + kItemHeaderBytes, file.end());
        SecretBytes opened = crypto::chachaPolyOpen(key, sealed, associatedData(file.data(), query));
        data = opened.bytes();
        return errSecSuccess;
    } catch (const CorvaneError&) {
        return errSecDecode;
    }
}

// Items opened so far, by address and the exact bytes of the file they were read from, with the
// sealing key they opened under. Every read still opens and reads its item file whole; only bytes
// already opened under the same sealing key are answered from memory instead of opened again: what
// an item holds is a function of those bytes and that key alone, so the answer cannot differ from a
// fresh reading however the file was changed (a write through a shared mapping leaves its version
// as it was, never its bytes). A request reads a handful of items (the machine key, its
// representation, the high waters); more only push older ones out, their secrets wiped as they go.
// An item's entries go as soon as they describe no file any more: when this process changes or
// deletes the item, and when a read finds other bytes in its file or none (another process changed
// it); an item read with rememberOpened false is never kept. Held for this process only. An entry
// holds the sealed bytes beside the opened data, about twice the item (an envelope item about 26 KB
// in all; at most 16 entries of kMaximumItemBytes each, doubled).
constexpr std::size_t kOpenedItemEntries = 16;

struct OpenedItemAddress {
    std::string service;
    std::string account;
    Bytes sealed;  // the item file's bytes, not secret
    auto operator<=>(const OpenedItemAddress&) const = default;
};

#ifdef CORVANE_TESTING
std::mutex wipeObserverLock;
std::function<void(const Bytes&)> wipeObserver;
#endif

// One opened item; its secrets are wiped when the last holder lets it go.
struct OpenedItem {
    SecretBytes sealingKey;
    SecretBytes data;
    Accessibility accessibility{};

    OpenedItem(SecretBytes key, SecretBytes opened, Accessibility itemAccessibility)
        : sealingKey(std::move(key)), data(std::move(opened)), accessibility(itemAccessibility) {}
    OpenedItem(const OpenedItem&) = delete;
    OpenedItem& operator=(const OpenedItem&) = delete;
    ~OpenedItem() {
        secureWipe(sealingKey.data(), sealingKey.size());
        secureWipe(data.data(), data.size());
#ifdef CORVANE_TESTING
        std::lock_guard guard(wipeObserverLock);
        if (wipeObserver) wipeObserver(data.bytes());
#endif
    }
};

// Shared, so a lookup hands out the entry rather than a copy of its secrets (an envelope item is
// about 13 KB); the secrets are wiped when the last holder lets go.
using OpenedItemEntry = std::shared_ptr<const OpenedItem>;

BoundedCache<OpenedItemAddress, OpenedItemEntry>& openedItems() {
    // Never destroyed: pool threads may still read items while the process exits.
    static auto* items = new BoundedCache<OpenedItemAddress, OpenedItemEntry>(kOpenedItemEntries);
    return *items;
}

#ifdef CORVANE_TESTING
std::atomic<std::uint64_t> itemFilesOpenedCount{0};
#endif

bool sameAddress(const OpenedItemAddress& address, const ItemQuery& query) {
    return address.service == query.service && address.account == query.account;
}

// Drops the item's remembered entries, of every content of its file but `kept`.
void forgetOpenedItem(const ItemQuery& query, const Bytes* kept = nullptr) {
    openedItems().eraseIf([&](const OpenedItemAddress& address, const OpenedItemEntry&) {
        return sameAddress(address, query) && (kept == nullptr || address.sealed != *kept);
    });
}

// Reads and opens the item, or answers from memory for an unchanged file (see openedItems). The
// statuses are readItemFile's, then errSecDecode for a file that is not an item of ours or does
// not open, errSecIO when the sealing key is unavailable.
OSStatus openedItem(const ItemQuery& query, const paths::ExaminedDirectory& directory, OpenedItemEntry& item) {
    if (directory.trust == paths::DirectoryTrust::absent) {
        forgetOpenedItem(query);
        return errSecItemNotFound;
    }
    files::FileNotOpened why;
    constexpr std::size_t kMaximumFileBytes = kMaximumItemBytes + 64;
    const std::string name = itemFileName(query);
    std::optional<OpenedRegularFile> opened = openSmallRegularFileAt(directory.fd.get(), name, kMaximumFileBytes, &why);
    if (!opened) {
        // Whatever is remembered of the item describes a file that is gone or cannot be read.
        forgetOpenedItem(query);
        return statusOfFailedRead(paths::joinPath(keychainDirectory(), name), why);
    }
    std::optional<Bytes> file = readOpenedFile(*opened, kMaximumFileBytes);
    if (!file) {
        forgetOpenedItem(query);
        return errSecDecode;
    }
    std::optional<OpenedItemAddress> address;
    if (query.rememberOpened) address = OpenedItemAddress{query.service, query.account, *file};
    OpenedItemEntry known;
    if (address) known = openedItems().find(*address).value_or(nullptr);
    if (known) {
        // A remembered item had a good header; only its key can fail now, as it would on a read.
        auto key = itemSealingKeyForReading(directory);
        if (!key) return errSecIO;
        if (sameSecret(*key, known->sealingKey)) {
            item = std::move(known);
            return errSecSuccess;
        }
    }
    // The bytes are opened anew: what is remembered of other contents describes nothing on disk.
    forgetOpenedItem(query, &*file);
    std::optional<Accessibility> header = accessibilityOfHeader(*file);
    if (!header) return errSecDecode;
    auto key = itemSealingKeyForReading(directory);
    if (!key) return errSecIO;
#ifdef CORVANE_TESTING
    itemFilesOpenedCount.fetch_add(1, std::memory_order_relaxed);
#endif
    Bytes data;
    OSStatus status = openItem(query, *file, *key, data);
    if (status != errSecSuccess) return status;
    item = std::make_shared<const OpenedItem>(std::move(*key), SecretBytes(std::move(data)), *header);
    if (address) openedItems().insert(*address, item);
    return errSecSuccess;
}

// The opened item of a valid address, through the directory of this request (see
// keychainDirectoryForReading).
OSStatus openedItemAt(const ItemQuery& query, OpenedItemEntry& item) {
    if (!validAddress(query)) return errSecParam;
    std::shared_ptr<const paths::ExaminedDirectory> directory = keychainDirectoryForReading();
    if (!directory) return errSecIO;
    return openedItem(query, *directory, item);
}

OSStatus writeItem(const ItemQuery& query, Accessibility accessibility, const Bytes& data) {
    if (data.size() > kMaximumItemBytes) return errSecParam;
    auto key = itemSealingKeyForWriting();
    if (!key) return errSecIO;
    std::uint8_t header[kItemHeaderBytes] = {kItemMagic[0], kItemMagic[1], kItemMagic[2], kItemMagic[3],
                                             kItemFormatVersion, static_cast<std::uint8_t>(accessibility)};
    Bytes file(header, header + kItemHeaderBytes);
    try {
        Bytes nonce = crypto::secureRandomBytes(crypto::kChaChaPolyNonceBytes);
        Bytes sealed = crypto::chachaPolySeal(*key, nonce, data, associatedData(header, query));
        file.insert(file.end(), sealed.begin(), sealed.end());
    } catch (const CorvaneError&) {
        return errSecIO;
    }
    return replaceFileAtomically(itemPath(query), file) ? errSecSuccess : errSecIO;
}

OSStatus presenceOf(int directory, const std::string& item) {
    struct stat status {};
    if (fstatat(directory, item.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return errSecSuccess;
    return errno == ENOENT ? errSecItemNotFound : errSecIO;
}

// The exclusive lock on Keychain/.lock that makes each change atomic across processes and threads.
// Taken once prepareKeychainDirectory() has made or checked the directory.
files::ExclusiveFileLock storeWriteLock() {
    return files::ExclusiveFileLock(paths::joinPath(keychainDirectory(), kLockFileName));
}

}  // namespace

std::string keychainDirectory() { return paths::joinPath(paths::applicationSupportDirectory(), kKeychainDirectoryName); }

bool prepareKeychainDirectory() {
    // Every change of the store starts here: the request's directory is examined again afterwards.
    KeychainDirectoryMemory::forget();
    try {
        paths::ensureDirectory(paths::applicationSupportDirectory(), 0700);
        paths::ensureDirectory(keychainDirectory(), 0700);
        return true;
    } catch (const CorvaneError&) {
        return false;
    }
}

std::shared_ptr<const paths::ExaminedDirectory> preparedKeychainDirectory() {
    std::shared_ptr<const paths::ExaminedDirectory> directory = keychainDirectoryForReading();
    if (directory && directory->trust == paths::DirectoryTrust::absent) {
        if (!prepareKeychainDirectory()) return nullptr;
        directory = keychainDirectoryForReading();
    }
    if (!directory || directory->trust != paths::DirectoryTrust::trusted) return nullptr;
    return directory;
}

OSStatus itemPresence(const ItemQuery& query) {
    if (auto injected = injectedStatus(KeychainOperation::presence, query)) return *injected;
    if (!validAddress(query)) return errSecParam;
    std::shared_ptr<const paths::ExaminedDirectory> directory = keychainDirectoryForReading();
    if (!directory) return errSecIO;
    if (directory->trust == paths::DirectoryTrust::absent) return errSecItemNotFound;
    return presenceOf(directory->fd.get(), itemFileName(query));
}

OSStatus copySharedItemData(const ItemQuery& query, std::shared_ptr<const SecretBytes>& data) {
    if (auto injected = injectedStatus(KeychainOperation::copy, query)) return *injected;
    OpenedItemEntry item;
    OSStatus status = openedItemAt(query, item);
    // The data lives as long as the entry it belongs to, shared with whoever else holds it.
    if (status == errSecSuccess) data = std::shared_ptr<const SecretBytes>(item, &item->data);
    return status;
}

OSStatus copyItemData(const ItemQuery& query, Bytes& data) {
    std::shared_ptr<const SecretBytes> shared;
    OSStatus status = copySharedItemData(query, shared);
    if (status == errSecSuccess) data = shared->bytes();
    return status;
}

OSStatus copyItemAccessibility(const ItemQuery& query, Accessibility& accessibility) {
    if (auto injected = injectedStatus(KeychainOperation::copy, query)) return *injected;
    OpenedItemEntry item;
    OSStatus status = openedItemAt(query, item);
    if (status != errSecSuccess) return status;
    accessibility = item->accessibility;
    return errSecSuccess;
}

OSStatus updateItemData(const ItemQuery& query, const Bytes& data) {
    if (auto injected = injectedStatus(KeychainOperation::update, query)) return *injected;
    if (!validAddress(query)) return errSecParam;
    if (!prepareKeychainDirectory()) return errSecIO;
    files::ExclusiveFileLock lock = storeWriteLock();
    if (!lock.held()) return errSecIO;
    Bytes file;
    OSStatus status = readItemFile(query, file);
    if (status != errSecSuccess) return status;
    // An update replaces the data only; the item keeps the accessibility it was added with.
    auto accessibility = accessibilityOfHeader(file);
    if (!accessibility) return errSecDecode;
    status = writeItem(query, *accessibility, data);
    forgetOpenedItem(query);
    return status;
}

OSStatus addItem(const ItemQuery& query, Accessibility accessibility, const Bytes& data) {
    if (auto injected = injectedStatus(KeychainOperation::add, query)) return *injected;
    if (!validAddress(query)) return errSecParam;
    if (!prepareKeychainDirectory()) return errSecIO;
    files::ExclusiveFileLock lock = storeWriteLock();
    if (!lock.held()) return errSecIO;
    OSStatus presence = presenceOf(AT_FDCWD, itemPath(query));
    if (presence == errSecSuccess) return errSecDuplicateItem;
    if (presence != errSecItemNotFound) return presence;
    OSStatus status = writeItem(query, accessibility, data);
    forgetOpenedItem(query);
    return status;
}

OSStatus deleteItem(const ItemQuery& query) {
    if (auto injected = injectedStatus(KeychainOperation::remove, query)) return *injected;
    if (!validAddress(query)) return errSecParam;
    if (!prepareKeychainDirectory()) return errSecIO;
    files::ExclusiveFileLock lock = storeWriteLock();
    if (!lock.held()) return errSecIO;
    std::string path = itemPath(query);
    const int unlinked = unlink(path.c_str());
    const int error = errno;
    forgetOpenedItem(query);
    if (unlinked != 0) return error == ENOENT ? errSecItemNotFound : errSecIO;
    syncDirectory(keychainDirectory());
    return errSecSuccess;
}

void forgetOpenedItems() { openedItems().clear(); }

std::size_t removeCutOffItemWrites() {
    std::optional<paths::ExaminedDirectory> directory = examinedKeychainDirectory();
    if (!directory || directory->trust != paths::DirectoryTrust::trusted) return 0;
    files::ExclusiveFileLock lock = storeWriteLock();
    if (!lock.held()) return 0;
    return removeLeftoverTemporaryFiles(directory->fd.get());
}

#ifdef CORVANE_TESTING
void injectKeychainStatusForTesting(KeychainOperation operation, const std::string& account, OSStatus status,
                                    int times) {
    std::lock_guard guard(injectionLock);
    injections.push_back({operation, account, status, times});
}

void clearKeychainStatusInjectionsForTesting() {
    std::lock_guard guard(injectionLock);
    injections.clear();
}

std::uint64_t itemFilesOpenedForTesting() { return itemFilesOpenedCount.load(); }

std::size_t openedItemsRememberedForTesting(const ItemQuery& query) {
    std::size_t count = 0;
    openedItems().forEach([&](const OpenedItemAddress& address, const OpenedItemEntry&) {
        if (sameAddress(address, query)) ++count;
    });
    return count;
}

bool openedItemsHoldForTesting(const Bytes& bytes) {
    bool held = false;
    openedItems().forEach([&](const OpenedItemAddress&, const OpenedItemEntry& item) {
        const Bytes& data = item->data.bytes();
        held = held || std::search(data.begin(), data.end(), bytes.begin(), bytes.end()) != data.end();
    });
    return held;
}

void setOpenedItemWipeObserverForTesting(std::function<void(const Bytes& wiped)> observer) {
    std::lock_guard guard(wipeObserverLock);
    wipeObserver = std::move(observer);
}
#endif

}  // namespace corvane::keychain
