/*
 * Assembles a build directory from given files, signs the components that need it and issues a
 * receipt describing the result. The extension tree is copied and measured first, its manifest
 * becomes one of the components, the component entries feed the receipt's digests, and the receipt
 * bytes end in a signed carrier. Signing changes a file in place, so digests are taken after it
 * and the carrier is written last. Nothing is rolled back on failure: what was already written
 * stays on disk.
 */
#include "tools/distribution_builder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <vector>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/extension_artifact.hpp"
#include "actuator/runtime/receipt_carrier.hpp"
#include "actuator/runtime/runtime_components.hpp"
#include "platform/corvane_error.hpp"
#include "platform/clock/clock.hpp"
#include "platform/code_signing/certificate_chain.hpp"
#include "platform/code_signing/code_signature.hpp"
#include "tools/universal_carrier.hpp"

namespace corvane::tools {
namespace {

// A build is read by the user alone's processes but need not be secret: nothing in it is writable
// by group or others, which the measurement refuses.
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kDataMode = 0644;

// Being noreturn, it lets callers use a checked value on the next line without an else branch.
[[noreturn]] void fail(const std::string& description) { throw CorvaneError(kDistributionErrorDomain, static_cast<std::int64_t>(DistributionErrorCode::buildFailed), description); }

// One read of the whole file: programs are tens of megabytes, too many to take a byte at a time.
Bytes readFile(const std::string& path) {
    // Opening at the end makes tellg give the size; a file that did not open takes the -1 path
    // below.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) fail("cannot read " + path);
    Bytes bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    // Exactly the measured number of bytes must arrive, so a file that shrank since the size was
    // taken fails here. An empty file yields empty bytes.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) fail("cannot read " + path);
    return bytes;
}

void writeFile(const std::string& path, const Bytes& bytes, mode_t mode) {
    // O_EXCL refuses a name that already exists, so a build does not overwrite a file or write
    // through a link left there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot create " + path);
    const bool written = writeFully(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The mode given to open is reduced by the umask; fchmod sets it exactly. With umask 077 a
    // 0755 program would otherwise come out as 0700.
    const bool finished = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    // Tested after the close, so a throw does not leak the descriptor. The incomplete file
    // remains, and a second attempt at the same path stops at O_EXCL.
    if (!written || !finished) fail("cannot write " + path);
}

void makeDirectory(const std::string& path) {
    // An existing directory makes mkdir fail, which is how a build directory is kept new. The
    // chmod undoes the umask, as in writeFile.
    if (::mkdir(path.c_str(), kDirectoryMode) != 0 || ::chmod(path.c_str(), kDirectoryMode) != 0) {
        fail("cannot create the directory " + path);
    }
}

// Creates the directories above the last name: "/a/b/c" makes "/a" and "/a/b" but not "/a/b/c".
// The search starts at 1 to pass over the leading slash of an absolute path.
void makeParents(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        // Parents may be there already and keep their mode, unlike the directories made by
        // makeDirectory.
        if (::mkdir(parent.c_str(), kDirectoryMode) != 0 && errno != EEXIST) fail("cannot create " + parent);
    }
}

// Copies a directory tree of regular files and directories; anything else is refused, since the
// measurement would refuse it too.
void copyTree(const std::string& source, const std::string& destination) {
    makeDirectory(destination);
    DIR* directory = ::opendir(source.c_str());
    if (directory == nullptr) fail("cannot list " + source);
    // Names are gathered first so that the directory is closed before the recursion and before
    // anything in the loop below can throw.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
    for (const std::string& name : names) {
        const std::string from = source + "/" + name;
        struct stat status {};
        // lstat does not follow links, so a symbolic link shows up as itself and reaches the
        // refusal below.
        if (::lstat(from.c_str(), &status) != 0) fail("cannot examine " + from);
        if (S_ISDIR(status.st_mode)) {
            copyTree(from, destination + "/" + name);
        } else if (S_ISREG(status.st_mode)) {
            // The data mode replaces the source's own, so an executable bit in the extension tree
            // is dropped.
            writeFile(destination + "/" + name, readFile(from), kDataMode);
        } else {
            fail("not a regular file or directory: " + from);
        }
    }
}

std::string teamOf(const signer::SigningCertificate& maker) {
    // Chains are leaf first, so front() is the maker's own certificate; calling it on an empty
    // chain would be undefined.
    if (maker.chain.empty()) fail("the maker's chain is empty");
    auto names = codesign::certificateNames(maker.chain.front());
    if (!names || !names->organizationalUnit) fail("the maker's certificate names no team");
    return *names->organizationalUnit;
}

// The cdhash of a file signed before it came to the build.
std::string existingCdhash(const std::string& path) {
    std::optional<codesign::StaticCode> code = codesign::StaticCode::atPath(path);
    std::optional<codesign::SigningInformation> information;
    // Stays empty when the code object could not be made, so both kinds of failure meet in the one
    // check below.
    if (code) information = codesign::signingInformation(*code);
    if (!information) fail("no valid signature on " + path);
    return codesign::cdhashHex(*information);
}

// The file must already be at `path`, since it may be signed there in place. An unsigned component
// gets just its name, role, digest and size.
Json componentEntry(const RequesterRuntimeComponent& component, const std::string& path,
                    const DistributionDescription& description, const signer::SigningCertificate& maker,
                    bool signedElsewhere) {
    Json entry{{"name", component.name}, {"role", component.role}};
    if (component.isSigned()) {
        signer::SigningOptions options;
        options.identifier = component.identifier(description.channel);
        options.certificate = &maker;
        entry["identifier"] = options.identifier;
        entry["team_identifier"] = teamOf(maker);
        // Has to precede the read below, because signPath changes the file. A component signed
        // elsewhere must not be signed again, or a digest pinned from it would no longer match.
        entry["cdhash"] = signedElsewhere ? existingCdhash(path) : hexEncode(signer::signPath(path, options));
        entry["certificate_class"] = requesterRuntimeCertificateClass(description.channel);
        entry["notarized"] = description.channel == "release";
    }
    // Digest and size of the file as it ships, signature included.
    const Bytes bytes = readFile(path);
    entry["sha256"] = sha256Hex(bytes);
    entry["size"] = static_cast<std::int64_t>(bytes.size());
    return entry;
}

// Any name not listed falls through to the executor, so a new component in the table needs its own
// branch here. The extension manifest does not come this way: buildDistribution writes it from
// memory.
std::string sourceOf(const DistributionInputs& inputs, std::string_view name) {
    if (name == "corvane-requester-actuator") return inputs.actuator;
    if (name == "corvane-requester-controller") return inputs.controller;
    if (name == "corvane-requester-browser-worker") return inputs.browserWorker;
    if (name == "corvane-node") return inputs.node;
    return inputs.executor;
}

}  // namespace

Json distributionSourceEntry(const std::string& path) {
    // One read serves both digest and size, so the two describe the same bytes.
    const Bytes bytes = readFile(path);
    return Json{{"path", path}, {"sha256", sha256Hex(bytes)}, {"size", static_cast<std::int64_t>(bytes.size())}};
}

void writeSignedCarrier(const Bytes& receiptBytes, const signer::SigningCertificate& maker, const std::string& carrierPath) {
    // The carrier may lie outside the build directory, so its parents are made here; an existing
    // file at the path stops the write.
    makeParents(carrierPath);
    writeFile(carrierPath, writeUniversalFile(receiptCarrierLayout(receiptBytes)), kDataMode);
    signer::SigningOptions options;
    // Taken from the verifier's own constant, so the signed identifier and the one it knows cannot
    // drift apart.
    options.identifier = std::string(RequesterReceiptCarrierVerifier::carrierIdentifier);
    options.certificate = &maker;
    signer::signPath(carrierPath, options);
}

Distribution buildDistribution(const DistributionInputs& inputs, const DistributionDescription& description,
                               const signer::SigningCertificate& maker, const std::string& buildDirectory,
                               const std::string& carrierPath) {
    // Both description checks run before anything is created, so a refused description leaves no
    // directory behind.
    if (description.channel != "development" && description.channel != "release") fail("unknown channel");
    // A receipt without its sources is refused by every measurement; better not to make one.
    if (!description.sources.is_array() || description.sources.empty()) fail("a distribution names at least one source file");
    makeParents(buildDirectory);
    makeDirectory(buildDirectory);

    // The extension tree and its signed manifest, at the build's top and at the tree's root.
    const std::string tree = buildDirectory + "/" + std::string(kRequesterRuntimeExtensionTree);
    copyTree(inputs.extensionTree, tree);
    // Measures the copy, before the manifest is written into it, so the manifest does not list
    // itself.
    const Json artifact =
        requesterExtensionArtifactManifest(tree, ::getuid(), std::numeric_limits<std::int64_t>::max()).artifact;
    const Bytes manifest = canonicalJSONData(artifact);
    // Fails if the input tree already had a file of this name at its root, because writeFile does
    // not replace files.
    writeFile(tree + "/" + std::string(requesterChromeExtensionManifest), manifest, kDataMode);

    Json components = Json::array();
    for (const RequesterRuntimeComponent& component : requesterRuntimeComponents) {
        const std::string path = buildDirectory + "/" + std::string(component.name);
        if (component.name == requesterChromeExtensionManifest) {
            writeFile(path, manifest, kDataMode);
        } else {
            // Signed components are the programs and get 0755; the rest are data and get 0644.
            const bool executable = component.isSigned();
            writeFile(path, readFile(sourceOf(inputs, component.name)), executable ? kProgramMode : kDataMode);
        }
        // Called once the file is in place. A name in signedElsewhere matters just for signed
        // components, as componentEntry reads the flag in that branch alone.
        components.push_back(componentEntry(component, path, description, maker,
                                            inputs.signedElsewhere.count(std::string(component.name)) > 0));
    }

    const std::int64_t issuedAt = currentClock().wallMilliseconds();
    // Component names in table order, then the tree. The order enters package_manifest_sha256, so
    // rearranging the table changes that digest.
    Json packageMembers = Json::array();
    for (const RequesterRuntimeComponent& component : requesterRuntimeComponents) packageMembers.push_back(component.name);
    packageMembers.push_back(kRequesterRuntimeExtensionTree);
    Json receipt{
        {"schema", requesterRuntimeReceiptSchema},
        {"product", requesterRuntimeReceiptProduct},
        {"release_sequence", description.releaseSequence},
        {"version", description.version},
        {"build", description.build},
        {"issued_at_epoch_ms", description.issuedAtEpochMs.is_null() ? Json(issuedAt) : description.issuedAtEpochMs},
        {"interface_version", 1},
        {"components", components},
        {"runtime_digest", requesterRuntimeDigest(components)},
        {"runtime_manifest_sha256", requesterRuntimeManifestDigest(components)},
        {"package_members", packageMembers},
        {"package_manifest_sha256", sha256Hex(canonicalJSONData(packageMembers))},
        {"source_commit", description.sourceCommit},
        {"source_digest", sha256Hex(canonicalJSONData(description.sources))},
        {"sources", description.sources},
    };
    // Serialized once: the carrier and the returned Distribution hold the same bytes. The moves
    // below must stay after the carrier is written.
    Bytes receiptBytes = canonicalJSONData(receipt);
    writeSignedCarrier(receiptBytes, maker, carrierPath);
    return Distribution{buildDirectory, carrierPath, std::move(receipt), std::move(receiptBytes)};
}

}  // namespace corvane::tools
