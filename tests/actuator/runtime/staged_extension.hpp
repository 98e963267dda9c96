#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/extension_artifact.hpp"
#include "tests/actuator/runtime/admission_refusal.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

// Moves a path's modification time far ahead of now, past any cutoff a test takes from the clock.
inline void setFutureModificationTime(const std::string& path) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {4'000'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A staged extension below an owned support directory, with the maker's manifest for its files.
struct StagedExtension {
    TemporaryDirectory directory;
    std::string anchor = directory.file("support");
    std::string root = anchor + "/Chrome Extension/chrome-mv3";
    std::vector<ExtensionFile> files = sampleExtensionFiles();
    Bytes manifest;
    std::string digest;
    std::int64_t cutoff = kNoCutoff;
    RequesterExtensionVerificationHooks hooks;

    explicit StagedExtension(std::vector<ExtensionFile> treeFiles = sampleExtensionFiles())
        : files(std::move(treeFiles)) {
        makeDirectory(anchor);
        makeDirectory(anchor + "/Chrome Extension");
        writeExtensionTree(root, files);
        manifest = makerExtensionManifest(files);
        digest = sha256Hex(manifest);
        stageExtensionManifest(root, manifest);
    }
    Json verify() const {
        return requesterVerifyStagedExtensionArtifact(root, root, anchor, manifest, digest, currentOwner(), cutoff,
                                                      hooks);
    }
    std::string refusal() const {
        return admissionRefusal([this] { verify(); });
    }
};

}  // namespace corvane::testing
