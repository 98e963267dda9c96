#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/files/sealed_copy.hpp"
#include "platform/process/child_runner.hpp"

namespace corvane {

inline constexpr std::string_view kUseNodeRuntimeName = "corvane-node";
inline constexpr std::string_view kUseBrowserExecutorName = "corvane-browser-actuator.mjs";

// The browser executor's toolchain as it was checked: both files opened (without following a
// final link) and copied into sealed memory files, each hashed as it was copied and found equal to
// the digest compiled into this build. The Node runtime runs from its copy and reads the executor
// from its copy, so what runs is exactly what was hashed, whatever is done to the files meanwhile
// (even a write through a shared writable mapping, which can leave a file's version as it was).
struct UseVerifiedToolchain {
    std::string nodePath;
    std::string executorPath;
    std::shared_ptr<const files::SealedCopy> node;
    std::shared_ptr<const files::SealedCopy> executor;
};

// The two files beside the actuator's own executable, opened and examined on every call; a file is
// copied and hashed again whenever its version (on a file system that keeps versions) is not one
// already copied and settled. Throws "CorvaneExactUse" 23 when the Node runtime cannot be opened,
// is not a regular file the actuator may execute, or either digest differs from its pin; an
// executor that cannot be opened, or either file that cannot be read or copied (or is larger than
// the measurement reads), throws "NSPOSIXErrorDomain" with the errno.
UseVerifiedToolchain useVerifiedToolchain();

// How long children of an exact-use execution may run.
struct UseExecutionLimits {
    // The executor may run until the payload's expiry plus this margin: an action it began just
    // before the expiry gets the 30 s a browser action is given everywhere else.
    std::chrono::milliseconds executorDeadlineMargin{30000};
    // A run-bundle command is stopped after this long. The native-action poller serves nothing
    // else while a command runs; ten minutes hold a build or deployment step an agent asks for,
    // and a hung command frees the poller after that.
    std::chrono::milliseconds runBundleTimeLimit{600000};
    std::chrono::milliseconds terminationGrace = process::kChildTerminationGrace;
    std::chrono::milliseconds lingeringGrace = process::kLingeringDescendantGrace;
};

// The limits in force: the defaults above, or in a test build what a test set.
UseExecutionLimits useExecutionLimits();

#ifdef CORVANE_TESTING
// A toolchain directory and the digests it is pinned by, in place of the executable's directory
// and the compiled-in digests, until reset with none. Test builds only.
struct UseToolchainPinsForTesting {
    std::string directory;
    std::string nodeSHA256;
    std::string executorSHA256;
};
void pinToolchainForTesting(std::optional<UseToolchainPinsForTesting> pins);
const std::optional<UseToolchainPinsForTesting>& pinnedToolchainForTesting();
// Shorter limits for tests of hung children, until reset with none.
void setExecutionLimitsForTesting(std::optional<UseExecutionLimits> limits);
const std::optional<UseExecutionLimits>& executionLimitsForTesting();
#endif

}  // namespace corvane
