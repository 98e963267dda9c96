// Second half of a runtime measurement: the six components against the receipt and the build
// directory, the running process and the compiled-in digests, the extension tree, the runtime
// digests and the measured runtime record.

#include <unistd.h>

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "actuator/foundation/signing_identity.hpp"
#include "actuator/runtime/controller_trust.hpp"
#include "actuator/runtime/extension_artifact.hpp"
#include "actuator/runtime/runtime_component_changed.hpp"
#include "actuator/runtime/runtime_components.hpp"
#include "actuator/runtime/runtime_measurement_steps.hpp"
#include "actuator/runtime/stable_file_read.hpp"
#include "actuator/runtime/standardized_path.hpp"

namespace corvane {
namespace {

// The largest 64-bit value, passed where the stable readers take a time cutoff, so no file time
// can exceed it.
constexpr std::int64_t kNoComponentTimeCutoff = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kActuator = "corvane-requester-actuator";
constexpr std::string_view kController = kRequesterRuntimeControllerName;
constexpr std::string_view kBrowserWorker = "corvane-requester-browser-worker";
constexpr std::string_view kNode = "corvane-node";
constexpr std::string_view kExecutor = "corvane-browser-actuator.mjs";
constexpr std::string_view kNodeRole = "node_runtime";
constexpr std::string_view kExecutorRole = "codex_browser_executor";

// Both sets are compared for equality in measure(): an entry with one key too many is refused just
// like one with a key missing, and an unsigned component cannot carry signing fields.
const std::set<std::string> kUnsignedKeys{"name", "role", "sha256", "size"};
const std::set<std::string> kSignedKeys{"name",      "role",           "sha256",          "size",     "identifier",
                                        "team_identifier", "cdhash", "certificate_class", "notarized"};

// access() asks with the process's real user id, and the question covers execute permission only.
bool isExecutableByUser(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool verifiedIdentityOf(const std::optional<Json>& identity, const std::string& identifier) {
    if (!identity) return false;
    // A missing or non-boolean member counts as not verified; the type test has to come before
    // get<bool>().
    auto verified = identity->find("verified");
    return verified != identity->end() && verified->is_boolean() && verified->get<bool>() &&
           textField(*identity, "identifier") == identifier &&
           textField(*identity, "team_identifier") == corvaneRequesterTeamIdentifier;
}

struct MeasuredComponent {
    // The receipt's entry with a "path" member added, so it is no longer what the runtime digests
    // cover; projections_ keeps the unaltered copy.
    Json entry;
    std::string path;
    // The extension manifest's bytes, which the extension check and the record carry; empty for
    // every other component, which is only hashed.
    Bytes bytes;
    // A signed component's signing identity record, read from the bytes measured; none for the
    // unsigned ones.
    std::optional<Json> identity;
};

// One reading of a component: its digest and size from bytes streamed through the reader's chunk,
// the bytes themselves only for the small file that is kept whole, and a signed component's
// signature checked from the same bytes in the same pass.
struct ComponentReading {
    std::string sha256;
    // Only its size is used here, for the comparison with the size the receipt gives.
    RequesterPathSnapshot snapshot;
    Bytes bytes;
    std::optional<Json> identity;
};

// One pass over one receipt. measure() first fills measured_ and projections_ from the entries;
// the later checks look components up by name and rely on that map being complete. Both arguments
// are held by reference and must outlive the object. An instance serves one run(): a second would
// find its first entry already in measured_ and refuse it as a duplicate.
class ComponentMeasurement {
public:
    ComponentMeasurement(const RequesterVerifiedReceipt& verified, const RequesterRuntimeMeasurementAuthority& authority)
        : verified_(verified), authority_(authority) {}

    RequesterMeasuredRuntime run() {
        for (const Json& entry : verified_.receipt.at("components")) measure(entry);
        // Each measured name is in the table and none repeats, so an equal count means that no
        // component is absent. The checks below depend on this, because component() looks names up
        // with at().
        requireRuntime(measured_.size() == requesterRuntimeComponents.size());
        checkActuator();
        checkController();
        checkBrowserWorker();
        checkRunningProcess();
        checkRoles();
        const MeasuredComponent& manifest = component(requesterChromeExtensionManifest);
        // The manifest bytes passed here are the ones measure() hashed and matched to the receipt,
        // so the tree is checked against that same reading and not a later one.
        requesterVerifyExtensionArtifact(verified_.buildDirectory + "/" + std::string(kRequesterRuntimeExtensionTree),
                                         manifest.bytes, textField(manifest.entry, "sha256"), verified_.owner);
        return record();
    }

private:
    // Checks the entry's form first, then the file, and stores the result last. The name must be
    // in the table before it becomes part of a path. requireRuntime refuses an entry or a location
    // that breaks the rules; requireUnchanged is for a file that differs from what its entry says,
    // and names it.
    void measure(const Json& entry) {
        const std::string name = textField(entry, "name");
        const RequesterRuntimeComponent* kind = requesterRuntimeComponent(name);
        requireRuntime(kind != nullptr && textField(entry, "role") == kind->role);
        // Must come before the emplace below, which would silently keep the first component of
        // that name while projections_ took both entries.
        requireRuntime(measured_.count(name) == 0);
        const bool isSigned = kind->isSigned();
        requireRuntime(jsonObjectKeys(entry) == (isSigned ? kSignedKeys : kUnsignedKeys));
        const std::string sha256 = textField(entry, "sha256");
        // Only the length is tested here; 64 characters that are not the file's digest fail the
        // comparison further down.
        requireRuntime(runtimeTextLength(sha256) == 64);
        // A missing, non-integer or out-of-range size becomes -1 and is refused by the next check;
        // a size of 0 passes it.
        const std::int64_t size = receiptInteger(entry, "size").value_or(-1);
        requireRuntime(size >= 0);

        const std::string path = standardizedFilePath(verified_.buildDirectory + "/" + name);
        // The size limit comes from the table and not from the entry, so a receipt cannot raise
        // it: 268435456 bytes for the Node runtime, 67108864 for the others.
        ComponentReading first = read(path, name, kind->maximumBytes, isSigned, verified_.owner);
        if (isSigned) checkSignedComponent(entry, *kind, path, first);
        // The standardized path must still be a direct child of the build directory under the
        // entry's own name. For a build in /b, corvane-node has to come out as /b/corvane-node.
        requireRuntime(standardizedParentPath(path) == verified_.buildDirectory && lastPathComponent(path) == name);
        // A path that resolves to some other place is refused, even if the bytes found there match
        // the receipt.
        requireRuntime(resolvedFilePath(path) == path);
        // The reader proved that it read exactly the size it saw at open.
        requireUnchanged(size == first.snapshot.size, name);
        requireUnchanged(first.sha256 == sha256, name);
        // The path goes into a copy, because the runtime digests are taken over the entries as the
        // receipt gives them. Adding it to the projected entry would change both digests and make
        // record() refuse the build.
        Json kept = entry;
        kept["path"] = path;
        projections_.push_back(entry);
        measured_.emplace(name,
                          MeasuredComponent{std::move(kept), path, std::move(first.bytes), std::move(first.identity)});
    }

    // Executables (the Node runtime among them, near 100 MB) are hashed chunk by chunk, never held:
    // a measurement's memory stays at one chunk, and for a signed file the tail that can hold its
    // signature (about 1 MiB at most), whatever the build holds. A signed file is read once: its
    // digest and its signature's verdict come from the same bytes, through the same descriptor, so
    // no second reading is needed to show that the signature checked is the file's digested.
    static ComponentReading read(const std::string& path, const std::string& name, std::int64_t maximumBytes,
                                 bool isSigned, std::uint32_t owner) {
        if (name == requesterChromeExtensionManifest) {
            RequesterStableFile whole = requesterReadStableRegularFile(path, name, owner, kNoComponentTimeCutoff, maximumBytes);
            // Hashed before whole.data is moved into the result.
            std::string digest = sha256Hex(whole.data);
            return ComponentReading{std::move(digest), std::move(whole.snapshot), std::move(whole.data), std::nullopt};
        }
        if (isSigned) {
            RequesterStableSignedFileDigest signedFile =
                requesterDigestStableSignedFile(path, name, {owner}, kNoComponentTimeCutoff, maximumBytes);
            return ComponentReading{std::move(signedFile.sha256), std::move(signedFile.snapshot), {},
                                    signingIdentityRecord(signedFile.signature.information)};
        }
        RequesterStableFileDigest digest =
            requesterDigestStableRegularFile(path, name, owner, kNoComponentTimeCutoff, maximumBytes);
        return ComponentReading{std::move(digest.sha256), std::move(digest.snapshot), {}, std::nullopt};
    }

    // Compares the table's identifier for the channel, the identity read from the file, and the
    // entry's claims. A missing identity or a different cdhash counts as a changed file and names
    // it; a wrong identifier or team gives the generic refusal. The test for a missing identity
    // has to stay ahead of the lines that dereference it.
    void checkSignedComponent(const Json& entry, const RequesterRuntimeComponent& kind, const std::string& path,
                              const ComponentReading& reading) {
        const std::string identifier = kind.identifier(verified_.channel);
        requireRuntime(isExecutableByUser(path));
        const std::optional<Json>& identity = reading.identity;
        const std::string name(kind.name);
        // A signature that does not hold for the file's bytes reads as no identity.
        requireUnchanged(identity.has_value(), name);
        requireRuntime(textField(*identity, "identifier") == identifier);
        requireRuntime(textField(*identity, "team_identifier") == corvaneRequesterTeamIdentifier);
        requireUnchanged(textField(*identity, "cdhash") == textField(entry, "cdhash"), name);
        checkSignedEntry(entry, identifier);
        requireRuntime(
            designatedRequirementNamesIdentifierAndAnchor(textField(*identity, "designated_requirement"), identifier));
    }

    // A component whose bytes or signature no longer match what the receipt says: the refusal's
    // diagnostic line names the file, so whoever runs the service sees which one changed.
    static void requireUnchanged(bool condition, const std::string& name) {
        if (!condition) throw RequesterRuntimeComponentChanged(name);
    }

    // Looks only at what the receipt claims; the file's own signature is compared in
    // checkSignedComponent().
    void checkSignedEntry(const Json& entry, const std::string& identifier) const {
        requireRuntime(textField(entry, "identifier") == identifier);
        requireRuntime(textField(entry, "team_identifier") == corvaneRequesterTeamIdentifier);
        requireRuntime(textField(entry, "certificate_class") == verified_.certificateClass);
        auto notarized = entry.find("notarized");
        requireRuntime(notarized != entry.end() && notarized->is_boolean());
        // The flag must fit the channel in both directions: true on "release", false otherwise, so
        // a development entry that claims notarization is refused too.
        requireRuntime(notarized->get<bool>() == (verified_.channel == "release"));
    }

    const MeasuredComponent& component(std::string_view name) const { return measured_.at(std::string(name)); }

    // The name must be one of the table's, since the lookup's pointer is used directly. On the
    // development channel kController gives "app.corvane.requester.controller.dev".
    std::string identifierOf(std::string_view name) const {
        return requesterRuntimeComponent(name)->identifier(verified_.channel);
    }

    void checkActuator() const {
        const MeasuredComponent& actuator = component(kActuator);
        if (authority_.measuresRunningProcess()) {
            // A plain text comparison with the standardized path stored by measure(), so the
            // authority has to supply its path in that same form.
            requireRuntime(textField(actuator.entry, "path") == *authority_.expectedActuatorPath());
        }
        checkSignedEntry(actuator.entry, identifierOf(kActuator));
    }

    void checkController() const {
        const MeasuredComponent& controller = component(kController);
        // Its identity as read from the bytes measured, whose path the reading proved unchanged.
        requireRuntime(controller.identity && requesterControllerSigningIdentityIsTrusted(*controller.identity));
        requireRuntime(textField(controller.entry, "identifier") == identifierOf(kController));
        // For a staged build this holds whatever the digest is; the compiled-in value is compared
        // only when the running process is measured.
        requireRuntime(authority_.compiledInComponentPinHolds(textField(controller.entry, "sha256"),
                                                              requesterRuntimeExpectedControllerSHA256));
    }

    // Adds the "verified" flag to what checkSignedComponent() already required, for the worker and
    // for the actuator alike.
    void checkBrowserWorker() const {
        requireRuntime(verifiedIdentityOf(component(kBrowserWorker).identity, identifierOf(kBrowserWorker)));
        requireRuntime(verifiedIdentityOf(component(kActuator).identity, identifierOf(kActuator)));
    }

    // Ties the process in memory to the build on disk. measure() matched the actuator file's
    // cdhash to the receipt, and here the running code's must equal the same value, so a process
    // started from a different actuator is refused even though the files agree. A staged build has
    // no process to compare.
    void checkRunningProcess() const {
        if (!authority_.measuresRunningProcess()) return;
        std::optional<Json> running = runningSigningIdentity(::getpid());
        requireRuntime(running.has_value());
        requireRuntime(textField(*running, "identifier") == identifierOf(kActuator));
        requireRuntime(textField(*running, "team_identifier") == corvaneRequesterTeamIdentifier);
        requireRuntime(textField(*running, "cdhash") == textField(component(kActuator).entry, "cdhash"));
    }

    void checkRoles() const {
        bool nodeFound = false;
        bool executorFound = false;
        for (const auto& [name, measured] : measured_) {
            const std::string role = textField(measured.entry, "role");
            if (role != kNodeRole && role != kExecutorRole) continue;
            // One flag for each role: a second entry with the same role finds its flag already set
            // and is refused.
            bool& found = role == kNodeRole ? nodeFound : executorFound;
            requireRuntime(!found);
            found = true;
            const std::string path = textField(measured.entry, "path");
            requireRuntime(!path.empty() && resolvedFilePath(path) == path);
            const std::string sha256 = textField(measured.entry, "sha256");
            if (role == kNodeRole) {
                requireRuntime(isExecutableByUser(path));
                requireRuntime(authority_.compiledInComponentPinHolds(sha256, requesterRuntimeExpectedNodeSHA256));
            } else {
                // The entry was picked by its role, so its file name and directory are checked
                // here. Unlike Node, the executor needs no execute permission.
                requireRuntime(standardizedParentPath(path) == verified_.buildDirectory && lastPathComponent(path) == kExecutor);
                requireRuntime(authority_.compiledInComponentPinHolds(sha256, requesterRuntimeExpectedBrowserExecutorSHA256));
            }
        }
        // The loop refuses only what it meets; this refuses a build in which one of the two roles
        // never came up.
        requireRuntime(nodeFound && executorFound);
    }

    // Recomputes both digests from the projected entries and requires them to equal the receipt's
    // before filling a single field, so a returned record implies that they matched. It runs last
    // because it reports values the earlier checks established.
    RequesterMeasuredRuntime record() const {
        const Json projections(projections_);
        const std::string runtimeDigest = requesterRuntimeDigest(projections);
        const std::string manifestDigest = requesterRuntimeManifestDigest(projections);
        const Json& receipt = verified_.receipt;
        requireRuntime(runtimeDigest == textField(receipt, "runtime_digest"));
        requireRuntime(manifestDigest == textField(receipt, "runtime_manifest_sha256"));

        const MeasuredComponent& controller = component(kController);
        const MeasuredComponent& worker = component(kBrowserWorker);
        const MeasuredComponent& manifest = component(requesterChromeExtensionManifest);
        const Json& carrier = verified_.carrierIdentity;
        RequesterMeasuredRuntime measured;
        measured.channel = verified_.channel;
        measured.runtimeDigest = textField(receipt, "runtime_digest");
        measured.runtimeManifestSHA256 = manifestDigest;
        measured.releaseSequence = *receiptInteger(receipt, "release_sequence");
        // Covers the whole carrier file, while receiptResourceSHA256 below covers only the receipt
        // section, so the two change independently when the carrier differs outside that section.
        measured.receiptCarrierSHA256 = sha256Hex(verified_.carrier);
        measured.receiptCarrierCdhash = textField(carrier, "cdhash");
        measured.receiptCarrierDesignatedRequirementSHA256 = sha256Hex(textField(carrier, "designated_requirement"));
        measured.receiptResourceSHA256 = sha256Hex(verified_.receiptBytes);
        measured.receiptBase64 = standardBase64Encode(verified_.carrier);
        measured.sourceCommit = textField(receipt, "source_commit");
        measured.sourceDigest = textField(receipt, "source_digest");
        measured.version = textField(receipt, "version");
        measured.build = textField(receipt, "build");
        measured.nodePath = component(kNode).path;
        measured.executorPath = component(kExecutor).path;
        measured.controllerPath = controller.path;
        measured.controllerIdentifier = identifierOf(kController);
        // Taken from the entry, but it is the file's as well: checkSignedComponent() required the
        // two to be equal.
        measured.controllerCdhash = textField(controller.entry, "cdhash");
        measured.browserWorkerPath = worker.path;
        measured.browserWorkerIdentifier = identifierOf(kBrowserWorker);
        measured.browserWorkerSHA256 = textField(worker.entry, "sha256");
        measured.browserWorkerCdhash = textField(worker.entry, "cdhash");
        measured.extensionManifestData = manifest.bytes;
        measured.extensionManifestSHA256 = textField(manifest.entry, "sha256");
        return measured;
    }

    const RequesterVerifiedReceipt& verified_;
    const RequesterRuntimeMeasurementAuthority& authority_;
    std::map<std::string, MeasuredComponent> measured_;
    // Entries in receipt order, which the digests depend on; measured_ is sorted by name and
    // cannot supply it.
    std::vector<Json> projections_;
};

}  // namespace

// On "development" the actuator gives "app.corvane.requester.actuator.dev", while Node, whose
// developmentSuffix is false, stays "app.corvane.requester.node" on both channels.
std::string RequesterRuntimeComponent::identifier(const std::string& channel) const {
    if (!releaseIdentifier) return "";
    std::string text(*releaseIdentifier);
    if (developmentSuffix && channel == "development") text += ".dev";
    return text;
}

// Matches the exact name. The pointer leads into the constant table, so it stays valid for the
// whole program and nobody frees it; an unknown name gives null, which measure() turns into a
// refusal.
const RequesterRuntimeComponent* requesterRuntimeComponent(std::string_view name) {
    for (const RequesterRuntimeComponent& component : requesterRuntimeComponents) {
        if (component.name == name) return &component;
    }
    return nullptr;
}

// Every channel text other than "release" gets the development class.
std::string requesterRuntimeCertificateClass(const std::string& channel) {
    return channel == "release" ? "Developer ID Application" : "Apple Development";
}

std::string requesterRuntimeDigest(const Json& components) {
    // The interface version is hashed along with the entries, so raising it changes this digest
    // and leaves the manifest digest as it was.
    return sha256Hex(canonicalJSONData(Json{{"components", components}, {"interface_version", 1}}));
}

std::string requesterRuntimeManifestDigest(const Json& components) { return sha256Hex(canonicalJSONData(components)); }

RequesterMeasuredRuntime requesterMeasuredRuntimeComponents(const RequesterVerifiedReceipt& verified,
                                        const RequesterRuntimeMeasurementAuthority& authority) {
    // The measuring object lives only for this call, so its references to both arguments end here.
    return ComponentMeasurement(verified, authority).run();
}

}  // namespace corvane
