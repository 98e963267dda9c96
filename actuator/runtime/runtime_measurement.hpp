#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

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

// Measures the build in `buildDirectory` against the carrier file `receiptPath` (inside the build
// or two levels above it) and returns the 25-key measured runtime record; `extension_manifest_data`
// holds bytes (a binary value), so the record is never written as JSON. Its own checks throw the
// generic lifecycle authentication error; the stable reader's and the extension check's errors and
// the JSON reader's error pass through. Writes and logs nothing itself.
Json requesterMeasuredRuntimeToolchain(const std::string& buildDirectory, const std::string& receiptPath,
                                       const RequesterRuntimeMeasurementAuthority& authority);

// The running build: the directory of this process's executable, its carrier two levels above,
// measured under the self-integrity authority. Throws as the measurement does.
Json requesterMeasuredRunningBuild();

// A staged build: `buildDirectory` with its own carrier inside, measured as a staged candidate.
Json requesterMeasuredStagedBuild(const std::string& buildDirectory);

// The directory holding the running build's directory and its staged siblings.
std::string requesterRuntimeBuildsDirectory();

}  // namespace corvane
