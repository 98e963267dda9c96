#include "actuator/exact_use/exact_use_toolchain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/runtime/standardized_path.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane {

namespace {

// One read of a toolchain file; the Node runtime is large and is hashed as it is read, never
// held whole.
constexpr std::size_t kHashChunkBytes = 1 << 16;

[[noreturn]] void refuseToolchain() { throw exactUseError(CorvaneExactUseError::toolchainUnverified); }

std::string digestThroughDescriptor(int fd) {
    crypto::Sha256Hasher hasher;
    std::uint8_t buffer[kHashChunkBytes];
    off_t offset = 0;
    for (;;) {
        ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw CorvaneError(process::kChildProcessErrorDomain, errno, std::strerror(errno));
        if (count == 0) break;
        hasher.update(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
    const auto digest = hasher.finish();
    return hexEncode(digest.data(), digest.size());
}

struct ToolchainPins {
    std::string directory;
    std::string_view nodeSHA256;
    std::string_view executorSHA256;
};

ToolchainPins toolchainPins() {
#ifdef CORVANE_TESTING
    if (const auto& pinned = pinnedToolchainForTesting()) {
        return {pinned->directory, pinned->nodeSHA256, pinned->executorSHA256};
    }
#endif
    return {standardizedParentPath(processPath(::getpid())), requesterRuntimeExpectedNodeSHA256,
            requesterRuntimeExpectedBrowserExecutorSHA256};
}

}  // namespace

UseVerifiedToolchain useVerifiedToolchain() {
    const ToolchainPins pins = toolchainPins();
    UseVerifiedToolchain toolchain;
    toolchain.nodePath = standardizedFilePath(pins.directory + "/" + std::string(kUseNodeRuntimeName));
    toolchain.executorPath = standardizedFilePath(pins.directory + "/" + std::string(kUseBrowserExecutorName));

    try {
        toolchain.node = process::openExecutable(toolchain.nodePath);
    } catch (const CorvaneError&) {
        refuseToolchain();
    }
    if (!S_ISREG(toolchain.node.status.st_mode)) refuseToolchain();
    if (::faccessat(toolchain.node.fd.get(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) refuseToolchain();
    if (digestThroughDescriptor(toolchain.node.fd.get()) != pins.nodeSHA256) refuseToolchain();

    toolchain.executor = process::openExecutable(toolchain.executorPath);
    if (digestThroughDescriptor(toolchain.executor.fd.get()) != pins.executorSHA256) refuseToolchain();
    return toolchain;
}

UseExecutionLimits useExecutionLimits() {
#ifdef CORVANE_TESTING
    if (const auto& limits = executionLimitsForTesting()) return *limits;
#endif
    return {};
}

}  // namespace corvane
