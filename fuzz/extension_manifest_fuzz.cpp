// The extension a build ships: the maker's signed artifact manifest, staged beside the tree, and
// the extension's own manifest.json inside it. The first byte picks which file the rest replaces;
// the other one stays as the maker would ship it for the tree. The check accepts the tree exactly
// when a model of its rules does.
#include <cstddef>
#include <cstdint>
#include <optional>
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
    // The model: the signed manifest is the tree's artifact manifest, whatever its spelling, and the
    // extension's manifest.json is a JSON object without "key" (which would pin another extension
    // id than the one the browser gives an unpacked tree).
    static const std::optional<Json> artifact = readJSON(textOf(testing::makerExtensionManifest(files)));
    Bytes signedManifest;
    bool keepsTheRules = false;
    if (data[0] % 2 == 0) {
        signedManifest = fuzzing::bytesOf(data + 1, size - 1);
        std::optional<Json> manifest = readJSON(fuzzing::textOf(data + 1, size - 1));
        keepsTheRules = manifest && manifest->is_object() && canonicalJSONData(*manifest) == canonicalJSONData(*artifact);
    } else {
        files[0].content = std::string(fuzzing::textOf(data + 1, size - 1));  // manifest.json
        signedManifest = testing::makerExtensionManifest(files);
        std::optional<Json> manifest = readJSON(files[0].content);
        keepsTheRules = manifest && manifest->is_object() && !manifest->contains("key");
    }
    testing::writeExtensionTree(extensionRoot(), files);
    testing::stageExtensionManifest(extensionRoot(), signedManifest);
    bool accepted = false;
    try {
        (void)requesterVerifyExtensionArtifact(extensionRoot(), signedManifest, sha256Hex(signedManifest));
        accepted = true;
    } catch (const CorvaneError&) {
    }
    if (accepted && !keepsTheRules) fuzzing::finding("an extension was accepted that breaks a rule");
    if (!accepted && keepsTheRules) fuzzing::finding("an extension was refused that keeps every rule");
    return 0;
}
