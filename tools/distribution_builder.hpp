#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"
#include "tools/code_signer.hpp"

// Lays out and signs one build of the distribution: the six components and the extension tree in a
// build directory, the canonical distribution receipt in a universal carrier, every program and
// the carrier signed with the maker's certificate.
namespace corvane::tools {

inline constexpr const char* kDistributionErrorDomain = "CorvaneDistribution";
// The one code of the "CorvaneDistribution" domain: the build could not be made as asked.
enum class DistributionErrorCode : std::int64_t { buildFailed = 1 };

// What goes into the build, as paths of existing files (the extension tree: a directory without
// the signed manifest, which the build computes).
struct DistributionInputs {
    std::string actuator;
    std::string controller;
    std::string browserWorker;
    std::string node;
    std::string executor;
    std::string extensionTree;
    // Components (by name) whose file already carries the maker's signature: shipped as they are,
    // their entry reads the cdhash from that signature.
    std::set<std::string> signedElsewhere;
};

// What the receipt says besides the components.
struct DistributionDescription {
    std::string channel = "development";  // "development" or "release"
    std::int64_t releaseSequence = 0;     // 0 on development, 1 or more on release
    std::string version;
    std::string build;
    std::string sourceCommit;             // 40 characters
    Json sources = Json::array();         // [{"path", "sha256", "size"}]
    Json issuedAtEpochMs;                 // null: now
};

struct Distribution {
    std::string buildDirectory;
    std::string carrierPath;
    Json receipt;
    Bytes receiptBytes;  // canonical JSON of the receipt
};

// Builds into `buildDirectory` (created; it must not exist yet) and writes the carrier at
// `carrierPath` (inside the build directory or two levels above it, as the build is to be
// installed). Throws CorvaneError ("CorvaneDistribution", the signer's or the admission error of
// an extension tree that cannot be listed).
Distribution buildDistribution(const DistributionInputs& inputs, const DistributionDescription& description,
                               const signer::SigningCertificate& maker, const std::string& buildDirectory,
                               const std::string& carrierPath);

// The universal carrier of these receipt bytes, written (mode 0644) and signed as the carrier.
void writeSignedCarrier(const Bytes& receiptBytes, const signer::SigningCertificate& maker, const std::string& carrierPath);

// The entry of `sources` for one file: its path as given, digest and size.
Json distributionSourceEntry(const std::string& path);

}  // namespace corvane::tools
