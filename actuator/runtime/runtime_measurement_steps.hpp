#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "actuator/runtime/runtime_measurement.hpp"
#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane {

// What the carrier and receipt half of a measurement hands to the component half.
struct RequesterVerifiedReceipt {
    std::string buildDirectory;  // standardized
    Json receipt;                // the parsed, canonical receipt object
    Bytes carrier;               // the whole carrier file as read
    Bytes receiptBytes;          // the receipt section
    Json carrierIdentity;        // requesterReceiptCarrierSigningIdentity
    std::string channel;         // "release" or "development"
    std::string certificateClass;
    // Whose files the build's are: the current user's, or root's (a build laid out where only root
    // writes, as a release is installed). Every file the measurement reads must be that owner's.
    std::uint32_t owner = 0;
};

// The owner a build's files must have: root when its directory is root's, else the current user.
// Either way every file is then read as that owner's, so a build is wholly one or the other.
std::uint32_t requesterRuntimeBuildOwner(const std::string& buildDirectory);

// Components, running-process checks, extension tree, runtime digests and the measured record.
RequesterMeasuredRuntime requesterMeasuredRuntimeComponents(const RequesterVerifiedReceipt& verified,
                                        const RequesterRuntimeMeasurementAuthority& authority);

// Throws the generic lifecycle authentication error unless the condition holds.
void requireRuntime(bool condition);

// An integer member of the receipt: a JSON integer inside the signed 64-bit range, else none. A
// boolean or a fractional number is a value of the wrong type, which reads as absent.
std::optional<std::int64_t> receiptInteger(const Json& object, const char* key);

// The member names of a JSON object, for the exact key-set rules of the receipt.
std::set<std::string> jsonObjectKeys(const Json& object);

// Length in characters (grapheme clusters), as the receipt's length rules count them.
std::size_t runtimeTextLength(const std::string& text);

// How many receipts were checked in full (not answered by the digest of their bytes), for tests.
std::uint64_t requesterRuntimeReceiptChecksForTesting();

// How many measurements ran in full (not answered by the versions of what an earlier one
// examined), for tests.
std::uint64_t requesterRuntimeFullMeasurementsForTesting();

}  // namespace corvane
