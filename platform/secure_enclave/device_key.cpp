#include "platform/secure_enclave/device_key.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "common/corvane_error.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/random.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/paths/paths.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"

namespace corvane::secure_enclave::detail {

namespace {

constexpr std::size_t kDeviceKeyBytes = 32;
constexpr const char* kDeviceKeyName = ".enclave-key";
constexpr const char* kEnclaveKeyInfo = "corvane-software-secure-enclave-key-v1";
// The machine identifier is 32 hex digits and a newline; anything much longer is not one.
constexpr std::size_t kMachineIdentifierLimit = 256;

#ifdef CORVANE_TESTING
std::mutex overrideLock;
std::optional<std::string> machineIdentifierOverride;
#endif

[[noreturn]] void fail(const std::string& description) {
    throw CorvaneError(kSecureEnclaveErrorDomain, static_cast<std::int64_t>(SecureEnclaveErrorCode::deviceKeyUnavailable),
                       description);
}

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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

std::string machineIdentifier() {
#ifdef CORVANE_TESTING
    {
        std::lock_guard<std::mutex> guard(overrideLock);
        if (machineIdentifierOverride) return *machineIdentifierOverride;
    }
#endif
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

// Present: its 32 bytes. Absent: none. Anything else unsafe or unreadable throws.
std::optional<SecretBytes> readDeviceKey(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("the device key cannot be opened");
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) fail("the device key is not a regular file");
    if (status.st_uid != geteuid()) fail("the device key belongs to another user");
    if ((status.st_mode & 077) != 0) fail("the device key is open to other users");
    if (status.st_size != static_cast<off_t>(kDeviceKeyBytes)) fail("the device key has the wrong size");
    SecretBytes key(kDeviceKeyBytes);
    if (!readExactly(fd.get(), key.data(), key.size())) fail("the device key cannot be read");
    return key;
}

// Writes a fresh key to a private temporary file and moves it into place without replacing a key
// that another process put there first; the caller then reads whichever key won.
void createDeviceKey(const std::string& directory, const std::string& path) {
    SecretBytes key(kDeviceKeyBytes);
    crypto::secureRandomFill(key.data(), key.size());
    std::string temporary = path + ".new-" + hexEncode(crypto::secureRandomBytes(8));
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
    if (renamed != 0 && renameError != EEXIST) fail("the device key cannot be put in place");
    UniqueFd directoryFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.get() >= 0) fsync(directoryFd.get());
}

}  // namespace

std::string deviceKeyPath() { return paths::joinPath(keychain::keychainDirectory(), kDeviceKeyName); }

SecretBytes loadMachineBoundKey(const std::string& fileName, std::string_view info) {
    std::string directory = keychain::keychainDirectory();
    if (!keychain::prepareKeychainDirectory()) fail("the keychain directory cannot be made or is not private");
    std::string path = paths::joinPath(directory, fileName);
    std::optional<SecretBytes> deviceKey = readDeviceKey(path);
    if (!deviceKey) {
        createDeviceKey(directory, path);
        deviceKey = readDeviceKey(path);
        if (!deviceKey) fail("the device key vanished after it was created");
    }
    return crypto::hkdfSha256(deviceKey->bytes(), bytesOf(machineIdentifier()), bytesOf(info), 32);
}

SecretBytes loadEnclaveKey() { return loadMachineBoundKey(kDeviceKeyName, kEnclaveKeyInfo); }

#ifdef CORVANE_TESTING
void overrideMachineIdentifier(const std::optional<std::string>& identifier) {
    std::lock_guard<std::mutex> guard(overrideLock);
    machineIdentifierOverride = identifier;
}
#endif

}  // namespace corvane::secure_enclave::detail
