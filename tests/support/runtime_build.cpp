/*
 * Generates a signed runtime distribution under a temporary root and lets tests alter it
 * afterwards. The constructor writes input programs and an extension tree, swaps in other
 * components where the options ask, and passes everything to the distribution builder with the
 * maker's certificate. The result in distribution_ is the starting point for later edits. Edits to
 * the receipt change a copy and write a newly signed carrier, so receipt() and receiptBytes()
 * still give what was built, whereas moving the build updates the stored paths.
 */
#include "tests/support/runtime_build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/runtime_components.hpp"
#include "tests/support/extension_tree.hpp"

namespace corvane::testing {
namespace {

std::string script(const std::string& name) { return "#!/bin/sh\n# " + name + " of a generated test build\nexit 0\n"; }

}  // namespace

// Any channel other than "release" is signed with the development identity. The pointer refers to
// the shared test PKI and is not owned here.
RuntimeBuild::RuntimeBuild(RuntimeBuildOptions options)
    : maker_(options.channel == "release" ? &TestPki::shared().developerIdApplication()
                                          : &TestPki::shared().appleDevelopment()) {
    const std::string inputs = root() + "/inputs";
    ::mkdir(inputs.c_str(), 0700);
    writeExtensionTree(inputs + "/extension",
                       options.extensionFiles.empty() ? sampleExtensionFiles() : options.extensionFiles);
    tools::DistributionInputs files{inputs + "/actuator", inputs + "/controller", inputs + "/browser-worker",
                                    inputs + "/node", inputs + "/executor.mjs", inputs + "/extension", {}};
    writeTextFile(files.actuator, options.actuatorSource.empty() ? script("actuator") : options.actuatorSource, 0700);
    writeTextFile(files.controller, script("controller"), 0700);
    writeTextFile(files.browserWorker,
                  options.browserWorkerSource.empty() ? script("browser worker") : options.browserWorkerSource, 0700);
    writeTextFile(files.node, script("node runtime"), 0700);
    writeTextFile(files.executor, "export const executor = true;\n", 0600);
    writeTextFile(inputs + "/source.cpp", "int main() {}\n", 0600);

    tools::DistributionDescription description;
    description.channel = options.channel;
    description.releaseSequence = options.releaseSequence;
    description.version = "1.4.0";
    description.build = "1400";
    description.sourceCommit = std::string(40, 'c');
    description.sources = Json::array({tools::distributionSourceEntry(inputs + "/source.cpp")});
    // Names a fixed relative path in the description, in place of one that would depend on the
    // temporary root.
    description.sources[0]["path"] = "actuator/source.cpp";

    const std::string build = buildsDirectory() + "/" + options.buildName;
    const std::string carrier = options.placement == CarrierPlacement::insideBuild
                                    ? build + "/runtime-receipt.carrier"
                                    : root() + "/runtime-receipt.carrier";
    // A channel other than these two keeps the generated scripts even when pinned components are
    // requested.
    if (options.pinnedComponents && (options.channel == "development" || options.channel == "release")) {
        // The release copies are signed for that channel; the unsigned executor is shared.
        const std::string fixture = CORVANE_RUNTIME_FIXTURE_DIR;
        const std::string pinned = options.channel == "release" ? fixture + "/release" : fixture;
        files.controller = pinned + "/corvane-requester-controller";
        files.node = pinned + "/corvane-node";
        files.executor = fixture + "/corvane-browser-actuator.mjs";
        files.signedElsewhere = {"corvane-requester-controller", "corvane-node"};
    }
    // Comes last so that a given path wins over browserWorkerSource, whose file is still written
    // but not shipped.
    if (!options.browserWorkerPath.empty()) files.browserWorker = options.browserWorkerPath;
    distribution_ = tools::buildDistribution(files, description, maker_->certificate, build, carrier);
}

// The existing file is unlinked first so that the carrier is created anew. The result is ignored
// because a new path has nothing to remove.
void RuntimeBuild::writeCarrier(const Bytes& receiptBytes, const std::string& carrierPath) {
    const std::string path = carrierPath.empty() ? distribution_.carrierPath : carrierPath;
    ::unlink(path.c_str());
    tools::writeSignedCarrier(receiptBytes, maker_->certificate, path);
}

void RuntimeBuild::editReceipt(const std::function<void(Json&)>& edit, bool reseal) {
    Json receipt = distribution_.receipt;
    edit(receipt);
    // The digests are derived from the components, so they are computed after the edit, and
    // skipped if the edit removed the components. Without resealing, the old digests stay and can
    // disagree with the edited list.
    if (reseal && receipt.contains("components")) {
        receipt["runtime_digest"] = requesterRuntimeDigest(receipt["components"]);
        receipt["runtime_manifest_sha256"] = requesterRuntimeManifestDigest(receipt["components"]);
    }
    writeCarrier(canonicalJSONData(receipt));
}

// The new file is completed under a temporary name and renamed over the old one, so the
// component's path never holds a half-written file. A null identifier leaves the file unsigned and
// not executable, and the entry's cdhash as it was. Each call starts from the receipt as built, so
// a second replacement does not carry over the first one's entry.
void RuntimeBuild::replaceComponent(const std::string& name, const std::string& content, const char* identifier) {
    const std::string path = componentPath(name);
    const std::string temporary = path + ".new";
    writeTextFile(temporary, content, identifier != nullptr ? 0755 : 0644);
    std::string cdhash;
    if (identifier != nullptr) cdhash = signForTest(temporary, identifier, maker_);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot replace " + path);
    // Read back after signing, so that the recorded digest and size describe the file in place and
    // not just `content`.
    const std::string bytes = readTextFile(path);
    editReceipt([&](Json& receipt) {
        for (Json& entry : receipt["components"]) {
            if (entry["name"] != name) continue;
            entry["sha256"] = sha256Hex(std::string_view(bytes));
            entry["size"] = static_cast<std::int64_t>(bytes.size());
            if (identifier != nullptr) entry["cdhash"] = cdhash;
        }
    });
}

void RuntimeBuild::moveBuildDirectory(const std::string& destination) {
    if (std::rename(distribution_.buildDirectory.c_str(), destination.c_str()) != 0) {
        throw std::runtime_error("cannot move " + distribution_.buildDirectory + ": " + std::strerror(errno));
    }
    // The trailing slash keeps a sibling such as builds/current-2 from counting as inside
    // builds/current. A carrier at builds/current/runtime-receipt.carrier moved to builds/next
    // becomes builds/next/runtime-receipt.carrier; one outside keeps its path. This needs the old
    // directory, so buildDirectory is updated last.
    const std::string inside = distribution_.buildDirectory + "/";
    if (distribution_.carrierPath.rfind(inside, 0) == 0) {
        distribution_.carrierPath = destination + "/" + distribution_.carrierPath.substr(inside.size());
    }
    distribution_.buildDirectory = destination;
}

}  // namespace corvane::testing
