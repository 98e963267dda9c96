#pragma once

#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane::testing {

struct ExtensionFile {
    std::string path;  // relative to the extension root, "/"-separated
    std::string content;
};

// A small unpacked extension: manifest.json, a background script and an icon in a subfolder.
std::vector<ExtensionFile> sampleExtensionFiles();

// Writes the files below `root` (created if missing): files 0600, directories 0700, whatever the
// umask, so a tree passes the owner and write-bit checks unless a test changes it.
void writeExtensionTree(const std::string& root, const std::vector<ExtensionFile>& files);

// The artifact manifest the maker ships for these files, computed from the list itself (not from
// a tree on disk), as canonical JSON bytes.
Bytes makerExtensionManifest(const std::vector<ExtensionFile>& files);

// Writes the manifest bytes as the tree's top-level corvane-chrome-extension.json (0600).
void stageExtensionManifest(const std::string& root, const Bytes& manifest);

}  // namespace corvane::testing
