#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corvane_error.hpp"
#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// The maker's signature over the runtime receipt carrier vouches for the distribution receipt in
// it. Every check of the carrier fails with the same error so nothing outside learns which one.
namespace RequesterReceiptCarrierVerifier {

inline constexpr std::string_view carrierName = "runtime-receipt.carrier";
inline constexpr std::string_view carrierIdentifier = "app.corvane.requester.runtime-receipt";
inline constexpr std::string_view segmentName = "__CORVANE";
inline constexpr std::string_view sectionName = "__receipt";
// The maker's team identifier (a build constant).
std::string_view teamIdentifier();

inline constexpr const char* kVerificationErrorDomain = "CorvaneReceiptCarrier";
// The one code of the "CorvaneReceiptCarrier" domain.
enum class VerificationErrorCode : std::int64_t { invalid = 1 };
// VerificationError.invalid: the one error of the verifier and the carrier parser; no detail.
CorvaneError invalid();
bool isInvalid(const std::exception& error);

struct FileSnapshot {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint16_t mode = 0;
    std::uint32_t owner = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    explicit FileSnapshot(const struct stat& status);
    bool operator==(const FileSnapshot&) const = default;
};

struct PathSnapshot {
    std::string path;
    FileSnapshot file;
};

}  // namespace RequesterReceiptCarrierVerifier

struct RequesterReceiptCarrierSigningIdentity {
    std::string channel;
    std::string certificateClass;
    std::string commonName;
    std::string identifier;
    std::string teamIdentifier;
    std::string cdhash;
    std::string designatedRequirement;
    std::vector<std::string> authorityChain;

    bool operator==(const RequesterReceiptCarrierSigningIdentity&) const = default;
};

struct RequesterReceiptCarrierVerification {
    RequesterReceiptCarrierSigningIdentity identity;
    Bytes resource;
};

namespace RequesterReceiptCarrierVerifier {

using VerificationHook = std::function<void(const std::string& path, std::int32_t descriptor)>;
using IdentityVerifier =
    std::function<std::optional<RequesterReceiptCarrierSigningIdentity>(const std::string& path)>;

inline constexpr std::int64_t kDefaultMaximumBytes = 0x100000;

// Proves that exactly these bytes carry the maker's carrier signature and one well-formed
// receipt, on a private copy in a fresh directory of the user's temporary directory that is read
// back three times. Nothing is left behind, whatever the outcome.
RequesterReceiptCarrierVerification verify(const Bytes& carrier, std::int64_t maximumBytes = kDefaultMaximumBytes,
                                           const VerificationHook& verificationHook = {},
                                           const IdentityVerifier& identityVerifier = {});

// The receipt section's bytes of a universal carrier of one x86_64 and one arm64 bundle image.
Bytes receiptResource(const Bytes& carrier);

// The carrier signature with the fixed requirement, classified by channel; nothing when any
// rule fails.
std::optional<RequesterReceiptCarrierSigningIdentity> signingIdentity(const std::string& path);

std::vector<PathSnapshot> pathSnapshots(const std::string& path, std::uint32_t owner);
void verifyUnchanged(const std::vector<PathSnapshot>& snapshots);

struct DescriptorRead {
    Bytes bytes;
    FileSnapshot snapshot;
};
std::optional<DescriptorRead> readDescriptor(int descriptor, std::int64_t expectedSize);
std::optional<DescriptorRead> readStablePath(const std::string& path, std::uint32_t owner, std::int64_t expectedSize);

}  // namespace RequesterReceiptCarrierVerifier

// The carrier's identity as the runtime measurement records it (nine keys); any failure is the
// generic lifecycle authentication error.
Json requesterReceiptCarrierSigningIdentity(const Bytes& carrier);

// receiptResource, with any failure turned into the generic lifecycle authentication error.
Bytes requesterRuntimeReceiptResource(const Bytes& carrier);

}  // namespace corvane
