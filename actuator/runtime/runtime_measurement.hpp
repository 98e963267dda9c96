#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace corvane {

// On whose behalf a build is measured: the running actuator itself (its path, the running
// process's signature and the compiled-in component digests are enforced), or a staged build that
// is not running.
class RequesterRuntimeMeasurementAuthority {
public:
    static RequesterRuntimeMeasurementAuthority selfIntegrity(std::string actuatorPath) {
        return RequesterRuntimeMeasurementAuthority(std::move(actuatorPath));
    }
    static RequesterRuntimeMeasurementAuthority stagedCandidate() { return RequesterRuntimeMeasurementAuthority(std::nullopt); }

    const std::optional<std::string>& expectedActuatorPath() const { return actuatorPath_; }
    bool measuresRunningProcess() const { return actuatorPath_.has_value(); }
    // Exact text equality, enforced only when the running process is measured.
    bool compiledInComponentPinHolds(std::string_view measured, std::string_view compiledIn) const {
        return !measuresRunningProcess() || measured == compiledIn;
    }

private:
    explicit RequesterRuntimeMeasurementAuthority(std::optional<std::string> actuatorPath)
        : actuatorPath_(std::move(actuatorPath)) {}
    std::optional<std::string> actuatorPath_;
};

// What a measurement proved about a build: the receipt's values it checked, the carrier's digests,
// the components' standardized paths and identities, and the extension manifest as read. Made by
// the measurement, its texts trimmed as read; holds the manifest's bytes, so it is never written out.
struct RequesterMeasuredRuntime {
    std::string channel{};  // "release" or "development", also the receipt's channel
    std::string runtimeDigest{};
    std::string runtimeManifestSHA256{};
    std::int64_t releaseSequence = 0;
    std::string receiptCarrierSHA256{};
    std::string receiptCarrierCdhash{};
    std::string receiptCarrierDesignatedRequirementSHA256{};
    std::string receiptResourceSHA256{};
    std::string receiptBase64{};  // the whole carrier file
    std::string sourceCommit{};
    std::string sourceDigest{};
    std::string version{};
    std::string build{};
    std::string nodePath{};
    std::string executorPath{};
    std::string controllerPath{};
    std::string controllerIdentifier{};
    std::string controllerCdhash{};
    std::string browserWorkerPath{};
    std::string browserWorkerIdentifier{};
    std::string browserWorkerSHA256{};
    std::string browserWorkerCdhash{};
    Bytes extensionManifestData{};
    std::string extensionManifestSHA256{};
};

// Measures the build in `buildDirectory` against the carrier file `receiptPath` (inside the build
// or two levels above it) and returns the measured runtime. Its own checks throw the generic
// lifecycle authentication error; the stable reader's and the extension check's errors and the
// JSON reader's error pass through. Writes and logs nothing itself.
RequesterMeasuredRuntime requesterMeasuredRuntimeToolchain(const std::string& buildDirectory, const std::string& receiptPath,
                                       const RequesterRuntimeMeasurementAuthority& authority);

// The running build: the directory of this process's executable, its carrier two levels above,
// measured under the self-integrity authority. Throws as the measurement does.
RequesterMeasuredRuntime requesterMeasuredRunningBuild();

// A staged build: `buildDirectory` with its own carrier inside, measured as a staged candidate.
RequesterMeasuredRuntime requesterMeasuredStagedBuild(const std::string& buildDirectory);

// The running build's directory: the one this process's executable lies in.
std::string requesterRunningBuildDirectory();

// The directory holding the running build's directory and its staged siblings.
std::string requesterRuntimeBuildsDirectory();

}  // namespace corvane
