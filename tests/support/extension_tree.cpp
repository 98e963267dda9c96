/*
 * Writes a small browser extension to disk and computes the manifest that describes it. The
 * manifest comes from the in-memory file list, so a test can alter the written tree and still hold
 * the manifest of the unaltered one.
 */
#include "tests/support/extension_tree.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {
namespace {

// Makes one level per turn, parents first: "icons/dark" gives root/icons, then root/icons/dark. A
// level that already exists just makes mkdir fail, which is ignored.
void makeDirectories(const std::string& root, const std::string& relativeDirectory) {
    std::string path = root;
    std::size_t start = 0;
    while (start <= relativeDirectory.size()) {
        std::size_t slash = relativeDirectory.find('/', start);
        if (slash == std::string::npos) slash = relativeDirectory.size();
        path += "/" + relativeDirectory.substr(start, slash - start);
        mkdir(path.c_str(), 0700);
        // The umask can take bits away from mkdir's mode, and an existing directory keeps its old
        // one; chmod sets it exactly in both cases.
        chmod(path.c_str(), 0700);
        start = slash + 1;
    }
}

}  // namespace

std::vector<ExtensionFile> sampleExtensionFiles() {
    return {
        {"manifest.json", R"({"manifest_version":3,"name":"Corvane","version":"1.0.0"})"},
        {"background.js", "chrome.runtime.onInstalled.addListener(() => {});\n"},
        {"icons/icon-128.txt", "icon\n"},
    };
}

void writeExtensionTree(const std::string& root, const std::vector<ExtensionFile>& files) {
    mkdir(root.c_str(), 0700);
    chmod(root.c_str(), 0700);
    for (const ExtensionFile& file : files) {
        std::size_t slash = file.path.rfind('/');
        // A path without a slash lies directly in the root, which already exists by now.
        if (slash != std::string::npos) makeDirectories(root, file.path.substr(0, slash));
        writeTextFile(root + "/" + file.path, file.content, 0600);
    }
}

Bytes makerExtensionManifest(const std::vector<ExtensionFile>& files) {
    std::vector<ExtensionFile> sorted = files;
    // std::string compares its chars as unsigned: UTF-8 byte order, which is code-point order.
    std::sort(sorted.begin(), sorted.end(),
              [](const ExtensionFile& a, const ExtensionFile& b) { return a.path < b.path; });
    Json entries = Json::array();
    for (const ExtensionFile& file : sorted) {
        entries.push_back({{"path", file.path},
                           {"sha256", sha256Hex(std::string_view(file.content))},
                           {"size", static_cast<std::int64_t>(file.content.size())}});
    }
    // tree_sha256 covers the canonical JSON of the sorted entries alone, not the schema. The order
    // of the input list therefore does not matter, while a changed path, content or size changes
    // the hash.
    Json manifest{{"schema", "corvane.chrome_extension_artifact.v1"},
                  {"files", entries},
                  {"tree_sha256", sha256Hex(canonicalJSONData(entries))}};
    return canonicalJSONData(manifest);
}

void stageExtensionManifest(const std::string& root, const Bytes& manifest) {
    writeTextFile(root + "/corvane-chrome-extension.json", textOf(manifest), 0600);
}

}  // namespace corvane::testing
