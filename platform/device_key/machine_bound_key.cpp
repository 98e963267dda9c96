#include "platform/device_key/machine_bound_key.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>

#include "platform/corvane_error.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/random.hpp"
#include "platform/paths/paths.hpp"
#include "platform/files/regular_file.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::device_key {

namespace {

constexpr std::size_t kDeviceKeyBytes = 32;
// The machine identifier is 32 hex digits and a newline; anything much longer is not one.
constexpr std::size_t kMachineIdentifierLimit = 256;
// Derived keys kept at once: a process uses two device key files (the enclave's and the
// keychain's); more only appear when tests switch homes, and then the oldest are simply dropped.
constexpr std::size_t kDerivedKeyCacheEntries = 8;

#ifdef CORVANE_TESTING
std::mutex overrideLock;
std::optional<std::string> machineIdentifierOverride;
#endif

[[noreturn]] void fail(const std::string& description) {
    throw CorvaneError(kDeviceKeyErrorDomain, static_cast<std::int64_t>(DeviceKeyErrorCode::unavailable), description);
}

bool readExactly(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeExactly(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

std::string readMachineIdentifier() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) continue;
        std::string text(kMachineIdentifierLimit, '\0');
        ssize_t got = read(fd.get(), text.data(), text.size());
        if (got <= 0) continue;
        text.resize(static_cast<std::size_t>(got));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (!text.empty()) return text;
    }
    fail("the machine identifier cannot be read");
}

// Read once per process: the identifier is set when the system is installed and does not change
// under a running program. A failed read is not remembered, so the next call tries again.
std::string machineIdentifier() {
#ifdef CORVANE_TESTING
    {
        std::lock_guard<std::mutex> guard(overrideLock);
        if (machineIdentifierOverride) return *machineIdentifierOverride;
    }
#endif
    // Never destroyed: pool threads may still derive keys while the process exits.
    static std::mutex readLock;
    static auto* read = new std::optional<std::string>();
    std::lock_guard<std::mutex> guard(readLock);
    if (!*read) *read = readMachineIdentifier();
    return **read;
}

// Keys derived so far, by file path, HKDF info and machine identifier, each with the device key
// bytes it was derived from. The file is read at every load; a key answers only for the very bytes
// read now (what it derives is a function of those bytes alone, however the file was changed).
struct DerivedKey {
    SecretBytes deviceKey;
    SecretBytes key;
};
std::mutex derivedKeysLock;
std::map<std::tuple<std::string, std::string, std::string>, DerivedKey>& derivedKeys() {
    // Never destroyed, like the identifier above.
    static auto* keys = new std::map<std::tuple<std::string, std::string, std::string>, DerivedKey>();
    return *keys;
}

// Present: its 32 bytes. Absent: none. Anything else unsafe or unreadable throws. `name` is
// relative to `directory` (or a path, with AT_FDCWD).
std::optional<SecretBytes> readDeviceKey(int directory, const std::string& name) {
    files::FileNotOpened why;
    std::optional<files::OpenedRegularFile> file = files::openRegularFile(directory, name, files::FinalLink::refused, &why);
    if (!file) {
        if (why.error == ENOENT) return std::nullopt;
        if (why.error == 0) fail("the device key is not a regular file (" + std::string(why.word()) + ")");
        fail("the device key cannot be opened");
    }
    const UniqueFd& fd = file->fd;
    const struct stat& status = file->status;
    if (status.st_uid != geteuid()) fail("the device key belongs to another user");
    if ((status.st_mode & 077) != 0) fail("the device key is open to other users");
    if (status.st_size != static_cast<off_t>(kDeviceKeyBytes)) fail("the device key has the wrong size");
    SecretBytes key(kDeviceKeyBytes);
    if (!readExactly(fd.get(), key.data(), key.size())) fail("the device key cannot be read");
    return key;
}

// A fresh key's temporary file is "<key file>.new-" and this many random hexadecimal digits.
constexpr std::string_view kFreshKeyInfix = ".new-";
constexpr std::size_t kFreshKeySuffixDigits = 16;

bool isFreshKeyOf(std::string_view name, std::string_view keyFileName) {
    if (!name.starts_with(keyFileName)) return false;
    name.remove_prefix(keyFileName.size());
    if (!name.starts_with(kFreshKeyInfix)) return false;
    name.remove_prefix(kFreshKeyInfix.size());
    return name.size() == kFreshKeySuffixDigits &&
           name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the fresh keys of `keyFileName` that never became it, once a key is in place: a creator
// killed before its rename left one, an unused key that nothing else names. A creator still
// running whose file goes finds the key in place and reads it (createDeviceKey).
void removeFreshKeysLeftBehind(const std::string& directory, std::string_view keyFileName) {
    DIR* entries = opendir(directory.c_str());
    if (entries == nullptr) return;
    bool removed = false;
    while (const dirent* entry = readdir(entries)) {
        if (isFreshKeyOf(entry->d_name, keyFileName) && unlinkat(dirfd(entries), entry->d_name, 0) == 0) removed = true;
    }
    if (removed) fsync(dirfd(entries));
    closedir(entries);
}

// Writes a fresh key to a private temporary file and moves it into place without replacing a key
// that another process put there first; the caller then reads whichever key won. Fresh keys that
// a killed creator left beside it are removed once a key is in place.
void createDeviceKey(const std::string& directory, const std::string& path) {
    SecretBytes key(kDeviceKeyBytes);
    crypto::secureRandomFill(key.data(), key.size());
    std::string temporary = path + std::string(kFreshKeyInfix) + hexEncode(crypto::secureRandomBytes(kFreshKeySuffixDigits / 2));
    {
        UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) fail("the device key cannot be created");
        if (!writeExactly(fd.get(), key.data(), key.size()) || fsync(fd.get()) != 0) {
            unlink(temporary.c_str());
            fail("the device key cannot be written");
        }
    }
    int renamed = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) {
        // A file system without the no-replace flag: a hard link is just as exclusive.
        renamed = link(temporary.c_str(), path.c_str());
    }
    int renameError = errno;
    unlink(temporary.c_str());
    // EEXIST: another creator's key is in place. ENOENT: that creator, its key in place, took this
    // temporary file for a leftover.
    if (renamed != 0 && renameError != EEXIST && renameError != ENOENT) fail("the device key cannot be put in place");
    UniqueFd directoryFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.get() >= 0) fsync(directoryFd.get());
    removeFreshKeysLeftBehind(directory, path.substr(path.find_last_of('/') + 1));
}

// The key of the file `name` inside `directoryFd` (or at the path `name`, with AT_FDCWD), which is
// the file at `path` for the derived keys' memory and for creating it.
SecretBytes loadMachineBoundKeyIn(int directoryFd, const std::string& name, const std::string& directory,
                                  const std::string& path, std::string_view info) {
    const std::string identifier = machineIdentifier();
    auto cacheKey = std::make_tuple(path, std::string(info), identifier);

    std::optional<SecretBytes> deviceKey = readDeviceKey(directoryFd, name);
    if (!deviceKey) {
        createDeviceKey(directory, path);
        deviceKey = readDeviceKey(directoryFd, name);
        if (!deviceKey) fail("the device key vanished after it was created");
    }
    {
        std::lock_guard<std::mutex> guard(derivedKeysLock);
        auto found = derivedKeys().find(cacheKey);
        if (found != derivedKeys().end() && sameSecret(found->second.deviceKey, *deviceKey)) return found->second.key;
    }
    SecretBytes derived = crypto::hkdfSha256(deviceKey->bytes(), bytesOf(identifier), bytesOf(info), 32);
    std::lock_guard<std::mutex> guard(derivedKeysLock);
    if (derivedKeys().size() >= kDerivedKeyCacheEntries && !derivedKeys().contains(cacheKey)) derivedKeys().clear();
    derivedKeys().insert_or_assign(cacheKey, DerivedKey{std::move(*deviceKey), derived});
    return derived;
}

}  // namespace

SecretBytes loadMachineBoundKey(const std::string& directory, const std::string& fileName, std::string_view info) {
    const std::string path = paths::joinPath(directory, fileName);
    return loadMachineBoundKeyIn(AT_FDCWD, path, directory, path, info);
}

SecretBytes loadMachineBoundKeyAt(int directoryFd, const std::string& directory, const std::string& fileName,
                                  std::string_view info) {
    return loadMachineBoundKeyIn(directoryFd, fileName, directory, paths::joinPath(directory, fileName), info);
}

#ifdef CORVANE_TESTING
void overrideMachineIdentifier(const std::optional<std::string>& identifier) {
    std::lock_guard<std::mutex> guard(overrideLock);
    machineIdentifierOverride = identifier;
}
#endif

}  // namespace corvane::device_key
