/*
 * Finds the Node runtime and the browser executor, copies each into sealed memory and hands the
 * copies out only if their digests equal the pins. Pins and limits come from the build, or in a
 * test build from an override where one is set. Each file goes through open, copy and compare in
 * that order, the runtime first, so a failure there leaves the executor unopened.
 */
#include "actuator/exact_use/exact_use_toolchain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/process_identity.hpp"
#include "actuator/runtime/runtime_components.hpp"
#include "actuator/runtime/standardized_path.hpp"
#include "platform/crypto/digest.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuseToolchain() { throw exactUseError(CorvaneExactUseError::toolchainUnverified); }

std::string digestText(const files::SealedCopy& copy) { return hexEncode(copy.digest.data(), copy.digest.size()); }

// The digests are views: in a test build they point into the override, which must not be replaced
// while these pins are in use.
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

    process::OpenedExecutable node;
    try {
        node = process::openExecutable(toolchain.nodePath);
    } catch (const CorvaneError&) {
        refuseToolchain();
    }
    if (!S_ISREG(node.status.st_mode)) refuseToolchain();
    // With an empty path the check applies to the descriptor already open, so swapping the file
    // under its name changes nothing. AT_EACCESS asks for the effective user's rights.
    if (::faccessat(node.fd.get(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) refuseToolchain();
    toolchain.node = files::rememberedSealedCopy(node.fd.get(), std::string(kUseNodeRuntimeName),
                                                static_cast<std::uint64_t>(kRequesterRuntimeNodeMaximumBytes),
                                                files::SealedCopyAccess::executeOnly);
    // The digest belongs to the copy that will run, not to a second read of the file.
    if (digestText(*toolchain.node) != pins.nodeSHA256) refuseToolchain();

    process::OpenedExecutable executor = process::openExecutable(toolchain.executorPath);
    toolchain.executor =
        files::rememberedSealedCopy(executor.fd.get(), std::string(kUseBrowserExecutorName),
                                    static_cast<std::uint64_t>(kRequesterRuntimeComponentMaximumBytes));
    if (digestText(*toolchain.executor) != pins.executorSHA256) refuseToolchain();
    return toolchain;
}

UseExecutionLimits useExecutionLimits() {
#ifdef CORVANE_TESTING
    if (const auto& limits = executionLimitsForTesting()) return *limits;
#endif
    return {};
}

}  // namespace corvane
