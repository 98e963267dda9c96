// The extension a build ships: the maker's signed artifact manifest, staged beside the tree, and
// the extension's own manifest.json inside it. The first byte picks which file the rest replaces;
// the other one stays as the maker would ship it for the tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/extension_artifact.hpp"
#include "platform/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/temp_home.hpp"

using namespace corvane;

namespace {

std::string extensionRoot() { return std::string(std::getenv("HOME")) + "/extension"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::usePrivateHome();
    testing::writeExtensionTree(extensionRoot(), testing::sampleExtensionFiles());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::vector<testing::ExtensionFile> files = testing::sampleExtensionFiles();
    Bytes signedManifest;
    if (data[0] % 2 == 0) {
        signedManifest = fuzzing::bytesOf(data + 1, size - 1);
    } else {
        files[0].content = std::string(fuzzing::textOf(data + 1, size - 1));  // manifest.json
        signedManifest = testing::makerExtensionManifest(files);
    }
    testing::writeExtensionTree(extensionRoot(), files);
    testing::stageExtensionManifest(extensionRoot(), signedManifest);
    try {
        (void)requesterVerifyExtensionArtifact(extensionRoot(), signedManifest, sha256Hex(signedManifest));
    } catch (const CorvaneError&) {
    }
    return 0;
}
