#include "actuator/foundation/process_constants.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/corvane_error.hpp"
#include "platform/crypto/random.hpp"

namespace corvane {

namespace {

struct RequesterProcessObjects {
    std::mutex lifecycleLock;
    std::string helperSessionEpoch;
};

std::once_flag objectsOnce;
RequesterProcessObjects* objects = nullptr;

RequesterProcessObjects& processObjects() {
    std::call_once(objectsOnce, [] {
        // Never destroyed: connections and timers may still take the lock while the process exits.
        auto* created = new RequesterProcessObjects();
        created->helperSessionEpoch = randomNonceHex(16);
        objects = created;
    });
    return *objects;
}

// The kernel's fresh random UUID, which does not depend on the source that just failed.
std::string kernelUuidHex() {
    std::string out;
    int fd = open("/proc/sys/kernel/random/uuid", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[64];
        ssize_t count = read(fd, buffer, sizeof buffer);
        close(fd);
        for (ssize_t i = 0; i < count; ++i) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(buffer[i])));
            if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(c);
        }
    }
    if (out.size() == 32) return out;
    // Without procfs: the kernel's random source asked directly, as a version-4 UUID like the one
    // procfs gives. Anything predictable (clocks, process ids, addresses) would make a guessable
    // nonce, so when the kernel gives no randomness at all the process ends instead.
    std::uint8_t uuid[16];
    std::size_t filled = 0;
    while (filled < sizeof uuid) {
        ssize_t count = getrandom(uuid + filled, sizeof uuid - filled, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            constexpr char kNoRandomness[] = "corvane: the kernel gives no randomness; ending\n";
            [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kNoRandomness, sizeof kNoRandomness - 1);
            std::abort();
        }
        filled += static_cast<std::size_t>(count);
    }
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
    return hexEncode(uuid, sizeof uuid);
}

}  // namespace

void initializeRequesterProcessConstants() { processObjects(); }

std::mutex& requesterLifecycleLock() { return processObjects().lifecycleLock; }
const std::string& requesterHelperSessionEpoch() { return processObjects().helperSessionEpoch; }

std::string randomNonceHex(int byteCount) {
    Bytes buffer(byteCount > 0 ? static_cast<std::size_t>(byteCount) : 0);
    try {
        crypto::secureRandomFill(buffer.data(), buffer.size());
        return hexEncode(buffer);
    } catch (const CorvaneError&) {
        return kernelUuidHex();
    }
}

}  // namespace corvane
