#include "actuator/foundation/process_constants.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "common/corvane_error.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/digest.hpp"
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
    // Without procfs: a digest of the clocks, the process id and the stack address, still 32
    // digits, so the caller never fails.
    std::string seed = std::to_string(currentClock().wallNanoseconds()) + "/" +
                       std::to_string(currentClock().steadyNanoseconds()) + "/" + std::to_string(getpid()) + "/" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(&out));
    auto digest = crypto::sha256(seed);
    return hexEncode(digest.data(), 16);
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
