// First half of a runtime measurement: where the carrier lies, its signature and the distribution
// receipt it carries, with every rule of the receipt format.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <semaphore>
#include <set>
#include <string>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/refusals.hpp"
#include "actuator/runtime/admission_error.hpp"
#include "actuator/runtime/extension_artifact.hpp"
#include "actuator/runtime/measured_build_versions.hpp"
#include "actuator/runtime/receipt_carrier.hpp"
#include "actuator/runtime/runtime_components.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "actuator/runtime/runtime_measurement_steps.hpp"
#include "actuator/runtime/stable_file_read.hpp"
#include "actuator/runtime/standardized_path.hpp"
#include "platform/bounded_cache.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/files/file_digest_cache.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {
namespace {

constexpr std::int64_t kNoReceiptTimeCutoff = std::numeric_limits<std::int64_t>::max();
constexpr std::uint16_t kExecuteBits = 0111;
// Receipts whose rules held, kept by the digest of their bytes: the running build's, a staged
// candidate's and one before each of them. Another process can only make the service check receipts
// in full again.
constexpr std::size_t kRememberedReceipts = 4;
// Measurements running at once in this process. Each connection of a controller measures the
// build, and any process of the user can open connections: two keep a second admission from
// queueing behind a first while bounding the hashing (and its buffers) however many arrive; the
// others wait for a turn on their own connection's thread.
constexpr std::ptrdiff_t kRequesterConcurrentRuntimeMeasurements = 2;
// Measurements kept by what was measured: the running build (from one executable path, or two
// around a replacement of the actuator), a staged candidate and one before it. Another process
// can only make the service measure in full again.
constexpr std::size_t kRememberedMeasurements = 4;

std::counting_semaphore<kRequesterConcurrentRuntimeMeasurements>& measurementTurns() {
    // Never destroyed: a connection's thread may still measure while the process exits.
    static auto* turns = new std::counting_semaphore<kRequesterConcurrentRuntimeMeasurements>(
        kRequesterConcurrentRuntimeMeasurements);
    return *turns;
}

// Holds one of the turns for as long as it lives.
class MeasurementTurn {
public:
    MeasurementTurn() { measurementTurns().acquire(); }
    ~MeasurementTurn() { measurementTurns().release(); }
    MeasurementTurn(const MeasurementTurn&) = delete;
    MeasurementTurn& operator=(const MeasurementTurn&) = delete;
};

const std::set<std::string> kReceiptKeys{
    "schema",  "product",         "release_sequence",        "version",       "build",
    "issued_at_epoch_ms",         "interface_version",       "components",    "runtime_digest",
    "runtime_manifest_sha256",    "package_members",         "package_manifest_sha256",
    "source_commit",              "source_digest",           "sources",
};
const std::set<std::string> kSourceKeys{"path", "sha256", "size"};

bool isArrayOfObjects(const Json* value) {
    if (value == nullptr || !value->is_array()) return false;
    for (const Json& element : *value) {
        if (!element.is_object()) return false;
    }
    return true;
}

RequesterStableFile readCarrier(const std::string& receiptPath, std::uint32_t owner) {
    return requesterReadStableRegularFile(receiptPath, std::string(requesterRuntimeReceiptCarrierName), owner,
                                          kNoReceiptTimeCutoff, requesterRuntimeMaxFrameBytes);
}

void checkCarrierPlace(const std::string& receiptPath, const std::string& buildDirectory) {
    const std::string carrierPath = standardizedFilePath(receiptPath);
    const std::string carrierDirectory = standardizedParentPath(carrierPath);
    requireRuntime(lastPathComponent(receiptPath) == requesterRuntimeReceiptCarrierName);
    const std::string grandparent = standardizedParentPath(standardizedParentPath(buildDirectory));
    requireRuntime(carrierDirectory == grandparent || carrierDirectory == buildDirectory);
    requireRuntime(resolvedFilePath(carrierPath) == carrierPath);
}

void checkReceiptFields(const Json& receipt) {
    requireRuntime(jsonObjectKeys(receipt) == kReceiptKeys);
    requireRuntime(textField(receipt, "schema") == requesterRuntimeReceiptSchema);
    requireRuntime(textField(receipt, "product") == requesterRuntimeReceiptProduct);
    requireRuntime(receiptInteger(receipt, "interface_version") == 1);
    requireRuntime(!textField(receipt, "version").empty());
    requireRuntime(!textField(receipt, "build").empty());
    requireRuntime(runtimeTextLength(textField(receipt, "source_commit")) == 40);
    requireRuntime(runtimeTextLength(textField(receipt, "source_digest")) == 64);
    const Json* sources = memberIfPresent(receipt, "sources");
    requireRuntime(isArrayOfObjects(sources));
    requireRuntime(!sources->empty());
    for (const Json& source : *sources) {
        requireRuntime(jsonObjectKeys(source) == kSourceKeys);
        requireRuntime(!textField(source, "path").empty());
        requireRuntime(runtimeTextLength(textField(source, "sha256")) == 64);
        requireRuntime(receiptInteger(source, "size").value_or(-1) >= 0);
    }
    requireRuntime(sha256Hex(canonicalJSONData(*sources)) == textField(receipt, "source_digest"));
    const Json* components = memberIfPresent(receipt, "components");
    requireRuntime(isArrayOfObjects(components));
    requireRuntime(components->size() == 6);
}

std::atomic<std::uint64_t> receiptChecks{0};

// The receipt's own rules (JSON, an object, written canonically as exactly these bytes, its keys and
// sources) are a function of its bytes alone, so a receipt that passed them is kept by the digest of
// those bytes: every measurement still reads the carrier and takes the receipt out of it afresh,
// and any other bytes are checked in full. A receipt that fails is never kept.
Json checkedReceipt(const Bytes& receiptBytes) {
    // Never destroyed: a connection's thread may still measure while the process exits.
    static auto* receipts = new BoundedCache<crypto::Sha256Digest, Json>(kRememberedReceipts);
    const crypto::Sha256Digest digest = crypto::sha256(receiptBytes);
    if (std::optional<Json> known = receipts->find(digest)) return std::move(*known);
    ++receiptChecks;
    // Not JSON at all is the reader's own error; JSON that is not an object is ours.
    Json receipt = readJSONOrThrow(textOf(receiptBytes));
    requireRuntime(receipt.is_object());
    requireRuntime(canonicalJSONData(receipt) == receiptBytes);
    checkReceiptFields(receipt);
    receipts->insert(digest, receipt);
    return receipt;
}

std::atomic<std::uint64_t> fullMeasurements{0};

RequesterMeasuredRuntime measuredInFull(const std::string& buildDirectory, const std::string& receiptPath,
                                        const RequesterRuntimeMeasurementAuthority& authority) {
    ++fullMeasurements;
    MeasurementTurn turn;
    RequesterVerifiedReceipt verified;
    verified.buildDirectory = standardizedFilePath(buildDirectory);
    verified.owner = requesterRuntimeBuildOwner(verified.buildDirectory);

    RequesterStableFile first = readCarrier(receiptPath, verified.owner);
    checkCarrierPlace(receiptPath, verified.buildDirectory);
    requireRuntime((first.snapshot.mode & kExecuteBits) == 0);
    verified.carrierIdentity = requesterReceiptCarrierSigningIdentity(first.data);
    RequesterStableFile second = readCarrier(receiptPath, verified.owner);
    requireRuntime(second.data == first.data && second.snapshot.matches(first.snapshot));
    verified.carrier = std::move(first.data);
    verified.receiptBytes = requesterRuntimeReceiptResource(verified.carrier);

    Json receipt = checkedReceipt(verified.receiptBytes);

    verified.channel = textField(verified.carrierIdentity, "channel");
    const std::string expectedClass = requesterRuntimeCertificateClass(verified.channel);
    requireRuntime(verified.channel == "development" || verified.channel == "release");
    requireRuntime(textField(verified.carrierIdentity, "certificate_class") == expectedClass);
    verified.certificateClass = expectedClass;

    const std::int64_t sequence = receiptInteger(receipt, "release_sequence").value_or(-1);
    requireRuntime(sequence >= (verified.channel == "release" ? 1 : 0));
    if (verified.channel == "development") requireRuntime(sequence == 0);

    verified.receipt = std::move(receipt);
    return requesterMeasuredRuntimeComponents(verified, authority);
}

// What one measurement is kept by: the texts it was given (its place checks read them as given)
// and whose it was.
using MeasurementKey = std::tuple<std::string, std::string, std::optional<std::string>>;

// A measurement that passed, with the versions of everything it examined.
struct RememberedMeasurement {
    RequesterBuildVersions versions;
    RequesterMeasuredRuntime measured;
};

BoundedCache<MeasurementKey, std::shared_ptr<const RememberedMeasurement>>& rememberedMeasurements() {
    // Never destroyed: a connection's thread may still measure while the process exits.
    static auto* measurements =
        new BoundedCache<MeasurementKey, std::shared_ptr<const RememberedMeasurement>>(kRememberedMeasurements);
    return *measurements;
}

// The kept measurement when every path it examined has its version still, the build directory and
// the carrier's directory are reached under their own names, and the extension tree's times are
// still within its cutoff.
std::optional<RequesterMeasuredRuntime> unchangedMeasurement(const MeasurementKey& key, const std::string& buildDirectory,
                                                             const std::string& carrierPath) {
    std::optional<std::shared_ptr<const RememberedMeasurement>> known = rememberedMeasurements().find(key);
    if (!known) return std::nullopt;
    const RequesterBuildVersions& kept = (*known)->versions;
    if (!requesterBuildVersionsUnchanged(buildDirectory, carrierPath, kept) ||
        requesterLatestExtensionTime(kept) > requesterExtensionArtifactCutoffNanoseconds()) {
        return std::nullopt;
    }
    return (*known)->measured;
}

}  // namespace

void requireRuntime(bool condition) {
    if (!condition) throw requesterLifecycleAuthenticationError();
}

std::uint32_t requesterRuntimeBuildOwner(const std::string& buildDirectory) {
    struct stat status {};
    // Not following a final link: a link's target is refused later as not the directory named.
    if (::lstat(buildDirectory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0) return 0;
    return static_cast<std::uint32_t>(::getuid());
}

std::set<std::string> jsonObjectKeys(const Json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

std::size_t runtimeTextLength(const std::string& text) { return text::graphemeCount(text); }

std::optional<std::int64_t> receiptInteger(const Json& object, const char* key) { return integerField(object, key); }

std::uint64_t requesterRuntimeReceiptChecksForTesting() { return receiptChecks.load(); }

std::uint64_t requesterRuntimeFullMeasurementsForTesting() { return fullMeasurements.load(); }

// A measurement reads the carrier, every component and the whole extension tree, and evaluates
// their signatures. What it proves is a function of those files alone, so for a build no one but
// root can write it is kept per the versions of every path it examined (taken before and after it,
// settled as file digests are) and answers again while each of them, and the names the build and
// the carrier are reached by, stay as they were; anything else measures in full, a build of the
// user every time (requesterBuildVersionsMayBeKept). A measurement that fails is never kept.
RequesterMeasuredRuntime requesterMeasuredRuntimeToolchain(const std::string& buildDirectory, const std::string& receiptPath,
                                       const RequesterRuntimeMeasurementAuthority& authority) {
    // The files of a build are read through the admission's checks; what they refuse here is the
    // build's, whoever asked for the measurement.
    const RequesterAdmissionStageScope stage(CorvaneFailureStage::runtimeNotVerified);
    const MeasurementKey key{buildDirectory, receiptPath, authority.expectedActuatorPath()};
    const std::string build = standardizedFilePath(buildDirectory);
    const std::string carrier = standardizedFilePath(receiptPath);
    if (std::optional<RequesterMeasuredRuntime> known = unchangedMeasurement(key, build, carrier)) return std::move(*known);

    const std::int64_t started = files::fileDigestReadingStart();
    const std::optional<RequesterBuildVersions> before = requesterBuildVersions(build, carrier);
    RequesterMeasuredRuntime measured = measuredInFull(buildDirectory, receiptPath, authority);
    if (!before) return measured;
    if (requesterBuildVersionsUnchanged(build, carrier, *before) && requesterBuildVersionsMayBeKept(*before, started)) {
        rememberedMeasurements().insert(key, std::make_shared<const RememberedMeasurement>(
                                                 RememberedMeasurement{*before, measured}));
    }
    return measured;
}

}  // namespace corvane
