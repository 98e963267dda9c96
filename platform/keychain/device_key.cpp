/*
 * Derives a key from two inputs: random bytes kept in a file, and this machine's identifier. The
 * file is read first, created only if it is absent, then read again; its bytes and the identifier
 * are joined and put through HKDF with the caller's purpose. Any failed step gives no key, and a
 * change to either input gives a different one.
 */
#include "platform/keychain/device_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crypto/digest.hpp"
#include "platform/crypto/random.hpp"
#include "platform/keychain/file_io.hpp"

namespace corvane::keychain {

namespace {

// The systemd machine id, or the D-Bus one on systems without systemd's file.
std::optional<std::string> machineIdentifier() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto content = readSmallRegularFile(path, 256);
        if (!content) continue;
        std::string text = textOf(*content);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
        // A file holding only white space counts as missing, and the next path is tried.
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

// Only absent leads to creating a key; an unusable file is left as it is, since replacing it would
// change every key derived from it.
enum class RawKeyState { loaded, absent, unusable };

RawKeyState readRawKey(const std::string& path, SecretBytes& raw) {
    int error = 0;
    // One byte beyond the key's length is allowed for, so that a longer file is not mistaken for a
    // key.
    auto content = readSmallRegularFile(path, kDeviceKeyBytes + 1, &error);
    if (!content) return error == ENOENT ? RawKeyState::absent : RawKeyState::unusable;
    SecretBytes owned(std::move(*content));
    if (owned.size() != kDeviceKeyBytes) return RawKeyState::unusable;
    raw = std::move(owned);
    return RawKeyState::loaded;
}

// Publishes a fully written key with link(), which fails when another process got there first:
// two processes starting at once end up with the same key, never with two.
bool createRawKey(const std::string& path) {
    SecretBytes fresh(kDeviceKeyBytes);
    try {
        crypto::secureRandomFill(fresh.data(), fresh.size());
    } catch (...) {
        return false;
    }
    std::string directory = path.substr(0, path.find_last_of('/'));
    // Written in the key's own directory because link() cannot cross file systems.
    auto temporary = writeTemporaryFile(directory, fresh.data(), fresh.size());
    if (!temporary) return false;
    // EEXIST counts as success: the other process's key stands and this one is dropped. errno is
    // read before unlink can change it.
    bool published = link(temporary->c_str(), path.c_str()) == 0 || errno == EEXIST;
    unlink(temporary->c_str());
    if (published) syncDirectory(directory);
    return published;
}

}  // namespace

std::optional<SecretBytes> loadMachineBoundDeviceKey(const std::string& path, std::string_view purpose) {
    SecretBytes raw;
    RawKeyState state = readRawKey(path, raw);
    if (state == RawKeyState::absent) {
        if (!createRawKey(path)) return std::nullopt;
        // Read back from the file, which may hold another process's key.
        state = readRawKey(path, raw);
    }
    if (state != RawKeyState::loaded) return std::nullopt;
    auto machine = machineIdentifier();
    if (!machine) return std::nullopt;
    // The raw key has a fixed length here, so the identifier starts at the same offset each time.
    SecretBytes material(raw.size() + machine->size());
    std::copy(raw.bytes().begin(), raw.bytes().end(), material.data());
    std::copy(machine->begin(), machine->end(), material.data() + raw.size());
    return crypto::hkdfSha256(material.data(), material.size(), Bytes{}, bytesOf(purpose), kDeviceKeyBytes);
}

}  // namespace corvane::keychain
