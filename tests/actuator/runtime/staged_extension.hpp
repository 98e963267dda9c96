#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/extension_artifact.hpp"
#include "tests/actuator/runtime/admission_refusal.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

// The independent vectors of extension ids and trees, copied into the build tree.
inline Json extensionArtifactVectors() {
    std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/vectors/extension_artifact.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<Json> vectors = readJSON(text);
    return vectors ? *vectors : Json::object();
}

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

    explicit StagedExtension(std::vector<ExtensionFile> treeFiles = sampleExtensionFiles()) {
        makeDirectory(anchor);
        makeDirectory(anchor + "/Chrome Extension");
        restage(std::move(treeFiles));
    }
    // Writes the files and stages the maker's manifest for them.
    void restage(std::vector<ExtensionFile> treeFiles) {
        files = std::move(treeFiles);
        writeExtensionTree(root, files);
        stageSignedManifest(makerExtensionManifest(files));
    }
    // Stages the bytes and takes them, with their digest, as what the receipt vouches for.
    void stageSignedManifest(Bytes bytes) {
        manifest = std::move(bytes);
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
