/*
 * Measures staged runtime builds made on disk and compares either the resulting record or the
 * error text with what is expected. A build and its carrier are generated, one fact about files,
 * receipt, modes or links is changed, and the measurement runs again; an empty outcome means
 * acceptance. Several tests also read process-wide counters before and after, to show when a
 * receipt check or a full measurement was really repeated. Steps on a shared build run in order,
 * and many restore the build so that the next refusal has only one cause.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/runtime_components.hpp"
#include "actuator/runtime/runtime_measurement.hpp"
#include "actuator/runtime/runtime_measurement_steps.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/shared_mapping_writer.hpp"
#include "tests/support/runtime_build.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"
#include "tests/support/skip_when_root.hpp"

namespace corvane {
namespace {

using testing::CarrierPlacement;
using testing::RuntimeBuild;
using testing::RuntimeBuildOptions;
using testing::thrownError;

// Outcomes are written as the error's domain, a # and its code. The tests tell the two domains
// apart, so moving a check from one to the other shows up even though the build is still refused.
const std::string kGeneric = "CorvaneRequesterLifecycle#1";
const std::string kAdmission = "CorvaneBrowserExtensionAdmission#1";

// An empty carrier path means the build's own carrier. The staged authority does not tie the build
// to the running process, which is what lets a test program measure a fixture.
RequesterMeasuredRuntime measureStaged(const RuntimeBuild& build, const std::string& carrier = {}) {
    return requesterMeasuredRuntimeToolchain(build.buildDirectory(), carrier.empty() ? build.carrierPath() : carrier,
                                             RequesterRuntimeMeasurementAuthority::stagedCandidate());
}

// Returns the empty string when the measurement succeeds, so one comparison covers both acceptance
// and the exact refusal.
std::string stagedOutcome(const RuntimeBuild& build, const std::string& carrier = {}) {
    return thrownError([&] { measureStaged(build, carrier); });
}

// Flips one byte in the middle of a file, keeping its size, mode and owner.
void flipByte(const std::string& path) {
    Bytes bytes = testing::readFileBytes(path);
    // XOR with a nonzero value always changes the byte, and the size stays as it was, so a refusal
    // has to come from the contents. The file must not be empty.
    bytes[bytes.size() / 2] ^= 0x20;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The file may lack write permission for its owner, so it is opened up first and its saved
    // permission bits are put back at the end. Otherwise a signed program left at 0600 would be
    // refused for its mode and not for its bytes.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    testing::writeTextFile(path, textOf(bytes), 0600);
    ASSERT_EQ(chmod(path.c_str(), status.st_mode & 0777), 0);
}

TEST(RuntimeMeasurement, AGeneratedDevelopmentBuildMeasuresToTheRecord) {
    SKIP_WHEN_ROOT();
    RuntimeBuild build;
    RequesterMeasuredRuntime record = measureStaged(build);

    const Json& receipt = build.receipt();
    const Json& components = receipt["components"];
    // Finds a component by name because the receipt's order carries no meaning. An unknown name
    // gives a null value, which matches no string, so a missing entry fails the comparison that
    // uses it.
    auto entry = [&](const std::string& name) {
        for (const Json& component : components) {
            if (component["name"] == name) return component;
        }
        return Json();
    };
    const Bytes carrier = testing::readFileBytes(build.carrierPath());
    EXPECT_EQ(record.channel, "development");
    EXPECT_EQ(record.runtimeDigest, receipt["runtime_digest"]);
    // Recomputed from the components as well as read from the receipt, so a fixture with a wrong
    // digest in it could not make both comparisons pass.
    EXPECT_EQ(record.runtimeDigest, requesterRuntimeDigest(components));
    EXPECT_EQ(record.runtimeManifestSHA256, requesterRuntimeManifestDigest(components));
    EXPECT_EQ(record.releaseSequence, 0);
    EXPECT_EQ(record.receiptCarrierSHA256, sha256Hex(carrier));
    EXPECT_EQ(record.receiptCarrierCdhash.size(), 40u);
    EXPECT_EQ(record.receiptResourceSHA256, sha256Hex(build.receiptBytes()));
    // The record carries the whole carrier in encoded form, not just the receipt inside it. The
    // size comparison below keeps the two from being confused.
    std::optional<Bytes> decoded = urlsafeBase64Decode(record.receiptBase64);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, carrier);
    EXPECT_GT(decoded->size(), build.receiptBytes().size());
    EXPECT_EQ(record.sourceCommit, std::string(40, 'c'));
    EXPECT_EQ(record.sourceDigest, receipt["source_digest"]);
    EXPECT_EQ(record.version, "1.4.0");
    EXPECT_EQ(record.build, "1400");
    EXPECT_EQ(record.nodePath, build.componentPath("corvane-node"));
    EXPECT_EQ(record.executorPath, build.componentPath("corvane-browser-actuator.mjs"));
    EXPECT_EQ(record.controllerPath, build.componentPath("corvane-requester-controller"));
    EXPECT_EQ(record.controllerIdentifier, "app.corvane.requester.controller.dev");
    EXPECT_EQ(record.controllerCdhash, entry("corvane-requester-controller")["cdhash"]);
    EXPECT_EQ(record.browserWorkerPath, build.componentPath("corvane-requester-browser-worker"));
    EXPECT_EQ(record.browserWorkerIdentifier, "app.corvane.requester.browser-worker.dev");
    EXPECT_EQ(record.browserWorkerSHA256, entry("corvane-requester-browser-worker")["sha256"]);
    EXPECT_EQ(record.browserWorkerCdhash, entry("corvane-requester-browser-worker")["cdhash"]);
    const Bytes manifest = testing::readFileBytes(build.componentPath("corvane-chrome-extension.json"));
    EXPECT_EQ(record.extensionManifestData, manifest);
    EXPECT_EQ(record.extensionManifestSHA256, sha256Hex(manifest));
}

TEST(RuntimeMeasurement, AReleaseBuildAndItsPlaces) {
    SKIP_WHEN_ROOT();
    // A release differs from a development build in its sequence, which is above zero, and in
    // identifiers without the .dev ending. Its carrier is placed at the root, two levels above the
    // build: root, builds, then the build itself.
    RuntimeBuildOptions options;
    options.channel = "release";
    options.releaseSequence = 4;
    options.placement = CarrierPlacement::twoLevelsAbove;
    RuntimeBuild build(options);
    RequesterMeasuredRuntime record = measureStaged(build);
    EXPECT_EQ(record.channel, "release");
    EXPECT_EQ(record.releaseSequence, 4);
    EXPECT_EQ(record.controllerIdentifier, "app.corvane.requester.controller");
    EXPECT_EQ(record.browserWorkerIdentifier, "app.corvane.requester.browser-worker");

    // The same carrier one level above the build (in the builds directory) is refused; inside the
    // build it is accepted again.
    const std::string oneAbove = build.buildsDirectory() + "/runtime-receipt.carrier";
    testing::copyFile(build.carrierPath(), oneAbove);
    EXPECT_EQ(stagedOutcome(build, oneAbove), kGeneric);
    // A carrier lying inside the build directory is an extra file there, and the measurement still
    // passes. The misplaced copy made one level up stays on disk too, and does not matter because
    // only the path passed in is used.
    const std::string inside = build.buildDirectory() + "/runtime-receipt.carrier";
    testing::copyFile(build.carrierPath(), inside);
    EXPECT_EQ(stagedOutcome(build, inside), "");
    // Under another name, even in the right place.
    const std::string renamed = build.root() + "/receipt.carrier";
    testing::copyFile(build.carrierPath(), renamed);
    EXPECT_EQ(stagedOutcome(build, renamed), kGeneric);
}

TEST(RuntimeMeasurement, OneChangedByteInAnyComponentFails) {
    SKIP_WHEN_ROOT();
    std::vector<std::string> files;
    for (const auto& component : requesterRuntimeComponents) files.emplace_back(component.name);
    // These two lie inside the extension directory and are not entries of their own in the
    // component table, so the loop above would miss them. They show that the directory's contents
    // are covered as well as the files beside it.
    files.push_back("chrome-mv3/background.js");
    files.push_back("chrome-mv3/corvane-chrome-extension.json");
    for (const std::string& file : files) {
        // A fresh build for each file keeps the damage from adding up: with a shared one, every
        // refusal after the first could come from an earlier file.
        RuntimeBuild build;
        flipByte(build.componentPath(file));
        const std::string outcome = stagedOutcome(build);
        // Which of the two errors appears depends on the component, and this test accepts either
        // one; that it is refused at all is what counts.
        EXPECT_TRUE(outcome == kGeneric || outcome == kAdmission) << file << ": " << outcome;
        EXPECT_NE(outcome, "") << file;
    }
}

TEST(RuntimeMeasurement, ReceiptBytesMustBeCanonical) {
    SKIP_WHEN_ROOT();
    RuntimeBuild build;
    const std::string canonical = textOf(build.receiptBytes());
    std::string withSpace = canonical;
    // Position 1 is just after the opening brace, where JSON allows a space but the canonical form
    // has none.
    withSpace.insert(1, " ");
    std::string reordered = canonical;
    // Swap the order of the last two top-level keys (sources, source_digest): still the same object.
    Json object = build.receipt();
    Json sources = object["sources"];
    object.erase("sources");
    // Puts sources first and the remaining keys after it. substr(1) drops the second object's
    // opening brace so the two texts join: {"a":1} contributes "a":1} after the comma.
    reordered = "{\"sources\":" + textOf(canonicalJSONData(sources)) + "," + textOf(canonicalJSONData(object)).substr(1);
    std::string escapedSlash = canonical;
    const std::size_t slash = escapedSlash.find("actuator/source.cpp");
    ASSERT_NE(slash, std::string::npos);
    // The word actuator has eight letters, so slash + 8 is the slash itself. JSON reads \/ as a
    // plain slash, which leaves the value the same and only its spelling different.
    escapedSlash.replace(slash + 8, 1, "\\/");
    std::string trailingNewline = canonical + "\n";
    for (const std::string& bytes : {withSpace, reordered, escapedSlash, trailingNewline}) {
        // Shows that each text is valid JSON, so the refusal below is about its form. Text that
        // cannot be parsed ends differently, in the JSON error expected further down.
        ASSERT_TRUE(readJSON(bytes)) << bytes.substr(0, 40);
        build.writeCarrier(bytesOf(bytes));
        EXPECT_EQ(stagedOutcome(build), kGeneric) << bytes.substr(0, 40);
    }
    build.writeCarrier(bytesOf("{\"schema\":"));
    EXPECT_EQ(stagedOutcome(build), "CorvaneJSON#2");
    // Valid JSON but not an object, so it gets the general refusal and not the parser's error.
    build.writeCarrier(bytesOf("[]"));
    EXPECT_EQ(stagedOutcome(build), kGeneric);
    // The good receipt passes again on the same build, which shows that the refusals came from the
    // carrier's bytes and left nothing behind.
    build.writeCarrier(build.receiptBytes());
    EXPECT_EQ(stagedOutcome(build), "");
}

// A receipt whose rules held is not checked again while its bytes stay the same; any other bytes,
// and a receipt that failed, are checked in full each time with the same verdict as before.
TEST(RuntimeMeasurement, AReceiptIsCheckedOncePerDistinctBytes) {
    SKIP_WHEN_ROOT();
    RuntimeBuild build;
    const std::string canonical = textOf(build.receiptBytes());
    Json rebuilt = build.receipt();
    // The build name is a free field, so this second receipt is valid but has other bytes. That
    // gives two distinct receipts that both pass for the same files.
    rebuilt["build"] = "another-build";
    const Bytes another = canonicalJSONData(rebuilt);
    std::string withSpace = canonical;
    withSpace.insert(1, " ");
    // The rows depend on their order, since each relies on what earlier measurements left
    // remembered. The last row expects no check after two other receipts have been seen, so
    // remembering only the latest one would fail it.
    const struct {
        const char* name;
        Bytes receipt;
        std::string outcome;
        int checks;
    } steps[] = {
        {"the build's receipt, kept", build.receiptBytes(), "", 0},
        {"another receipt", another, "", 1},
        {"that receipt again", another, "", 0},
        {"not canonical", bytesOf(withSpace), kGeneric, 1},
        {"not canonical, again", bytesOf(withSpace), kGeneric, 1},
        {"the build's receipt back", build.receiptBytes(), "", 0},
    };
    // Checks the build's receipt once before the table starts, which is why its first row expects
    // zero further checks.
    EXPECT_EQ(stagedOutcome(build), "");
    for (const auto& step : steps) {
        build.writeCarrier(step.receipt);
        // Taken after the carrier is written and compared as a difference, so checks made by
        // earlier tests in the same process do not count.
        const std::uint64_t before = requesterRuntimeReceiptChecksForTesting();
        EXPECT_EQ(stagedOutcome(build), step.outcome) << step.name;
        EXPECT_EQ(requesterRuntimeReceiptChecksForTesting() - before, static_cast<std::uint64_t>(step.checks))
            << step.name;
    }
}

// A measurement that passed of a build no one but root writes (here the test's own files, counted as
// root's) answers again while nothing it examined changed. Each change below makes the next
// measurement run in full and give today's verdict; a refusal is never kept, so the one after it
// runs in full again, and a build put back is kept again.
TEST(RuntimeMeasurement, AKeptMeasurementGivesWayToEveryChange) {
    SKIP_WHEN_ROOT();
    testing::RememberedDigests remembered;
    testing::OwnFilesCountedAsRoots countedAsRoots;
    RuntimeBuild build;
    const std::string probe = build.root() + "/settled";
    auto path = [&](const std::string& name) { return build.componentPath(name); };
    auto original = [&](const std::string& name) { return testing::readFileBytes(path(name)); };
    const std::string worker = "corvane-requester-browser-worker";
    const std::string controller = "corvane-requester-controller";
    const std::string script = "chrome-mv3/background.js";
    // The good bytes are read before any step runs. The later steps that put a file back depend on
    // these copies, because by then the file on disk has been changed.
    const Bytes workerBytes = original(worker);
    const Bytes controllerBytes = original(controller);
    const Bytes scriptBytes = original(script);
    Json rebuilt = build.receipt();
    rebuilt["build"] = "another-build";
    const Bytes anotherReceipt = canonicalJSONData(rebuilt);
    const std::string aside = build.root() + "/aside";
    const std::string moved = build.buildDirectory() + "-moved";

    auto rewriteInPlace = [&](const std::string& name, const Bytes& bytes) {
        testing::writeTextFile(path(name), textOf(bytes), 0755);
    };
    // Puts a different file at the path in one move, where rewriteInPlace writes to the path
    // itself. Both ways of changing a component must be noticed. The side file is under the same
    // root, and the rename uses it up, leaving its name free for later steps.
    auto replaceByRename = [&](const std::string& name, const Bytes& bytes) {
        testing::writeTextFile(aside, textOf(bytes), 0755);
        ASSERT_EQ(rename(aside.c_str(), path(name).c_str()), 0);
    };
    // The link leads to the very same file with the same bytes, so only the link itself can cause
    // the refusal. putBackFromLink must follow before the side name is used again.
    auto replaceByLink = [&](const std::string& name) {
        ASSERT_EQ(rename(path(name).c_str(), aside.c_str()), 0);
        ASSERT_EQ(symlink(aside.c_str(), path(name).c_str()), 0);
    };
    auto putBackFromLink = [&](const std::string& name) {
        ASSERT_EQ(unlink(path(name).c_str()), 0);
        ASSERT_EQ(rename(aside.c_str(), path(name).c_str()), 0);
    };
    // Each step starts from the state the previous one left. Most damaging steps are followed by
    // one that undoes them, so leaving out or moving a row changes what the later rows test. An
    // empty outcome does not mean nothing was noticed: rewriting the worker with its own bytes is
    // still a change.
    const std::vector<testing::KeptFactChange> steps = {
        {"nothing changed", [] {}, ""},
        {"the worker rewritten in place", [&] { flipByte(path(worker)); }, kGeneric},
        {"the worker's bytes back in place", [&] { rewriteInPlace(worker, workerBytes); }, ""},
        {"the worker rewritten with its own bytes", [&] { rewriteInPlace(worker, workerBytes); }, ""},
        {"the controller replaced by rename", [&] { replaceByRename(controller, bytesOf("#!/bin/sh\n")); }, kGeneric},
        {"the controller's bytes back by rename", [&] { replaceByRename(controller, controllerBytes); }, ""},
        {"the controller not executable", [&] { ASSERT_EQ(chmod(path(controller).c_str(), 0644), 0); }, kGeneric},
        {"the controller executable again", [&] { ASSERT_EQ(chmod(path(controller).c_str(), 0755), 0); }, ""},
        {"the worker replaced by a link to itself", [&] { replaceByLink(worker); }, kAdmission},
        {"the worker back in place", [&] { putBackFromLink(worker); }, ""},
        {"the carrier with another receipt", [&] { build.writeCarrier(anotherReceipt); }, ""},
        {"the carrier with the build's receipt", [&] { build.writeCarrier(build.receiptBytes()); }, ""},
        {"an extension file changed", [&] { flipByte(path(script)); }, kAdmission},
        {"the extension file back", [&] { testing::writeTextFile(path(script), textOf(scriptBytes), 0644); }, ""},
        {"an extension file added", [&] { testing::writeTextFile(path("chrome-mv3/extra.js"), "x", 0644); }, kAdmission},
        {"the added file removed", [&] { ASSERT_EQ(unlink(path("chrome-mv3/extra.js").c_str()), 0); }, ""},
        {"the build directory replaced by a link",
         [&] {
             // The moved directory stays beside the original name, and the link makes every path
             // inside resolve to the same files. Only the directory being a link is different.
             ASSERT_EQ(rename(build.buildDirectory().c_str(), moved.c_str()), 0);
             ASSERT_EQ(symlink(moved.c_str(), build.buildDirectory().c_str()), 0);
         },
         kGeneric},
        {"the build directory back",
         [&] {
             ASSERT_EQ(unlink(build.buildDirectory().c_str()), 0);
             ASSERT_EQ(rename(moved.c_str(), build.buildDirectory().c_str()), 0);
         },
         ""},
    };
    testing::expectEveryChangeHeard(
        steps, probe, [&] { return stagedOutcome(build); }, requesterRuntimeFullMeasurementsForTesting);
}

// A build of the user (a development distribution) is measured in full every time: another process
// of the user holds the worker mapped shared and writable, its page already dirty, while the build
// is measured, and then changes it through the mapping, leaving every version as it was. The next
// measurement reads the changed bytes and refuses.
TEST(RuntimeMeasurement, ABuildOfTheUserIsMeasuredInFullEveryTime) {
    SKIP_WHEN_ROOT();
    testing::RememberedDigests remembered;
    RuntimeBuild build;
    const std::string worker = build.componentPath("corvane-requester-browser-worker");
    // Opened before the first measurement and held through both. The pointer lets the test close
    // the mapping at a chosen moment, after the write and before the last measurement.
    auto mapping = std::make_unique<testing::SharedMappingWriter>(worker);
    testing::RememberedDigests::letSettle(worker);
    const std::uint64_t full = requesterRuntimeFullMeasurementsForTesting();
    EXPECT_EQ(stagedOutcome(build), "");
    EXPECT_EQ(stagedOutcome(build), "");
    // Two passing measurements must add two full ones. If the second had been answered from memory
    // the count would be one, and the write through the mapping below could go unseen.
    EXPECT_EQ(requesterRuntimeFullMeasurementsForTesting() - full, 2U);
    mapping->write(9, "X");
    mapping.reset();
    EXPECT_EQ(stagedOutcome(build), kGeneric);
}

// Measured in full, a build of the user is read once per file: a signed component's digest and its
// signature's verdict come from one reading of its bytes, with no second reading to show they agree.
// Every component is hashed but the extension manifest, which is read whole.
TEST(RuntimeMeasurement, AFullMeasurementReadsEachComponentOnce) {
    SKIP_WHEN_ROOT();
    testing::RememberedDigests remembered;
    RuntimeBuild build;
    // The first measurement also checks the carrier, whose verdict is then kept by its bytes.
    ASSERT_EQ(stagedOutcome(build), "");
    // Read after the first measurement, so hashing done for the carrier's first check is left out
    // of the difference.
    const std::uint64_t hashed = testing::RememberedDigests::hashed();
    EXPECT_EQ(stagedOutcome(build), "");
    // With six components, for example, exactly five hashes are expected. A sixth would mean that
    // a file was read twice for its digest and signature, or that the manifest was hashed as well.
    EXPECT_EQ(testing::RememberedDigests::hashed() - hashed, requesterRuntimeComponents.size() - 1);
}

TEST(RuntimeMeasurement, ReceiptRules) {
    SKIP_WHEN_ROOT();
    struct Case {
        std::string name;
        std::function<void(Json&)> edit;
        bool accepted;
    };
    // The explicit reference return matters: without it the lambda would return a copy, and the
    // edits would never reach the receipt. The first entry is a signed component, while entry 4,
    // used in other cases, is unsigned.
    auto firstSigned = [](Json& r) -> Json& { return r["components"][0]; };
    // Each row breaks one rule, or shows what is left open. The set of top-level keys is exact:
    // one more or one fewer is refused, yet the package fields and the issue time may hold any
    // type. A row that expects acceptance guards against making the rules stricter by accident.
    std::vector<Case> cases{
        {"a sixteenth key", [](Json& r) { r["extra"] = 1; }, false},
        {"without package_members", [](Json& r) { r.erase("package_members"); }, false},
        {"package fields of any type",
         [](Json& r) {
             // These keys must be present, but their values are not judged: null, a number and an
             // array all pass here, while removing package_members is refused.
             r["package_members"] = nullptr;
             r["package_manifest_sha256"] = 12;
             r["issued_at_epoch_ms"] = Json::array({"x"});
         },
         true},
        {"issued_at as text", [](Json& r) { r["issued_at_epoch_ms"] = "yesterday"; }, true},
        {"development with release_sequence 1", [](Json& r) { r["release_sequence"] = 1; }, false},
        {"release_sequence missing", [](Json& r) { r.erase("release_sequence"); }, false},
        {"release_sequence as a boolean", [](Json& r) { r["release_sequence"] = false; }, false},
        {"another schema", [](Json& r) { r["schema"] = "corvane.requester_distribution_receipt.v2"; }, false},
        {"another product", [](Json& r) { r["product"] = "corvane"; }, false},
        {"interface version 2", [](Json& r) { r["interface_version"] = 2; }, false},
        {"empty version", [](Json& r) { r["version"] = " "; }, false},
        {"empty build", [](Json& r) { r["build"] = ""; }, false},
        {"source_commit of 39 characters", [](Json& r) { r["source_commit"] = std::string(39, 'c'); }, false},
        {"sources empty",
         [](Json& r) {
             r["sources"] = Json::array();
             // The digest is computed again over the changed sources, here and in the next two
             // cases. Without this the refusal could come from a stale digest and would say
             // nothing about the rule on the sources themselves.
             r["source_digest"] = sha256Hex(canonicalJSONData(r["sources"]));
         },
         false},
        {"a source of size -1",
         [](Json& r) {
             r["sources"][0]["size"] = -1;
             r["source_digest"] = sha256Hex(canonicalJSONData(r["sources"]));
         },
         false},
        {"a source with a fourth key",
         [](Json& r) {
             r["sources"][0]["mode"] = "0644";
             r["source_digest"] = sha256Hex(canonicalJSONData(r["sources"]));
         },
         false},
        {"source_digest in upper case",
         [](Json& r) {
             // The digits have the same value in either case, so this shows that the digest is
             // compared as text and must be lower case. The cdhash case further down does the same
             // for a component.
             std::string digest = r["source_digest"];
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             r["source_digest"] = digest;
         },
         false},
        {"source_digest of other sources",
         [](Json& r) { r["source_digest"] = sha256Hex(std::string_view("other")); }, false},
        {"five components", [](Json& r) { r["components"].erase(5); }, false},
        {"components listed in another order",
         [](Json& r) { std::reverse(r["components"].begin(), r["components"].end()); }, true},
        {"a component listed twice", [](Json& r) { r["components"][5] = r["components"][4]; }, false},
        {"a component outside the table", [&](Json& r) { r["components"][4]["name"] = "corvane-extra.mjs"; }, false},
        {"notarized as the text true", [&](Json& r) { firstSigned(r)["notarized"] = "false"; }, false},
        {"notarized true on development", [&](Json& r) { firstSigned(r)["notarized"] = true; }, false},
        {"cdhash in upper case",
         [&](Json& r) {
             std::string cdhash = firstSigned(r)["cdhash"];
             for (char& c : cdhash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             firstSigned(r)["cdhash"] = cdhash;
         },
         false},
        {"release identifier on development",
         [&](Json& r) { firstSigned(r)["identifier"] = "app.corvane.requester.actuator"; }, false},
        {"release certificate class on development",
         [&](Json& r) { firstSigned(r)["certificate_class"] = "Developer ID Application"; }, false},
        {"an unsigned entry with a signed key", [](Json& r) { r["components"][4]["cdhash"] = "00"; }, false},
        {"size off by one",
         [](Json& r) { r["components"][4]["size"] = r["components"][4]["size"].get<std::int64_t>() + 1; }, false},
        {"size as a fractional number",
         [](Json& r) { r["components"][4]["size"] = r["components"][4]["size"].get<std::int64_t>() + 0.5; }, false},
    };
    RuntimeBuild build;
    for (const Case& c : cases) {
        // One build serves every row, which works only because an edit does not build on the
        // previous one: an accepted row that follows a refused one would otherwise inherit its
        // fault.
        build.editReceipt(c.edit);
        EXPECT_EQ(stagedOutcome(build), c.accepted ? "" : kGeneric) << c.name;
    }
    // A runtime digest that does not follow the components.
    build.editReceipt([](Json& r) { r["components"][0]["size"] = 1; }, false);
    EXPECT_EQ(stagedOutcome(build), kGeneric);
    build.editReceipt([](Json& r) { r["runtime_digest"] = std::string(64, '0'); }, false);
    EXPECT_EQ(stagedOutcome(build), kGeneric);
}

TEST(RuntimeMeasurement, ReleaseSequenceRules) {
    SKIP_WHEN_ROOT();
    RuntimeBuildOptions options;
    options.channel = "release";
    options.releaseSequence = 1;
    RuntimeBuild build(options);
    // One is the lowest sequence a release may have. Zero, a missing key and a fraction are
    // refused below, while a development build is refused with one.
    EXPECT_EQ(stagedOutcome(build), "");
    build.editReceipt([](Json& r) { r["release_sequence"] = 0; });
    EXPECT_EQ(stagedOutcome(build), kGeneric);
    build.editReceipt([](Json& r) { r.erase("release_sequence"); });
    EXPECT_EQ(stagedOutcome(build), kGeneric);
    build.editReceipt([](Json& r) { r["release_sequence"] = 1.5; });
    EXPECT_EQ(stagedOutcome(build), kGeneric);
}

TEST(RuntimeMeasurement, FileModesAndLinks) {
    SKIP_WHEN_ROOT();
    RuntimeBuildOptions options;
    options.placement = CarrierPlacement::twoLevelsAbove;
    RuntimeBuild build(options);
    // Going through the modes in turn: 0644 and 0600 pass, an execute bit for the owner (0744) is
    // refused, and write permission for the group (0664) is refused with the other error. The mode
    // is put back to 0600 before the later checks, which need a good carrier.
    ASSERT_EQ(chmod(build.carrierPath().c_str(), 0644), 0);
    EXPECT_EQ(stagedOutcome(build), "");
    ASSERT_EQ(chmod(build.carrierPath().c_str(), 0744), 0);
    EXPECT_EQ(stagedOutcome(build), kGeneric);
    ASSERT_EQ(chmod(build.carrierPath().c_str(), 0664), 0);
    EXPECT_EQ(stagedOutcome(build), kAdmission);
    ASSERT_EQ(chmod(build.carrierPath().c_str(), 0600), 0);

    // The unsigned files may be 0644; a signed one that the user cannot execute is refused.
    EXPECT_EQ(stagedOutcome(build), "");
    const std::string controller = build.componentPath("corvane-requester-controller");
    // Takes away every execute bit and leaves the contents alone, so the digest and size still
    // match and the mode is the only reason to refuse.
    ASSERT_EQ(chmod(controller.c_str(), 0644), 0);
    EXPECT_EQ(stagedOutcome(build), kGeneric);
    ASSERT_EQ(chmod(controller.c_str(), 0755), 0);

    // The build reached through a symbolically linked builds directory, and a carrier through a
    // linked directory, are refused although the files are the right ones.
    const std::string linkedBuilds = build.root() + "/linked-builds";
    ASSERT_EQ(symlink(build.buildsDirectory().c_str(), linkedBuilds.c_str()), 0);
    EXPECT_EQ(thrownError([&] {
                  // Only the build goes through the link here, and the carrier is named by its
                  // real path. The second check below sends both through a linked root, so a link
                  // higher up in the path is covered too.
                  requesterMeasuredRuntimeToolchain(linkedBuilds + "/current", build.carrierPath(),
                                                    RequesterRuntimeMeasurementAuthority::stagedCandidate());
              }),
              kGeneric);
    const std::string linkedRoot = build.root() + "-link";
    ASSERT_EQ(symlink(build.root().c_str(), linkedRoot.c_str()), 0);
    EXPECT_EQ(thrownError([&] {
                  requesterMeasuredRuntimeToolchain(linkedRoot + "/builds/current", linkedRoot + "/runtime-receipt.carrier",
                                                    RequesterRuntimeMeasurementAuthority::stagedCandidate());
              }),
              kGeneric);
    // This link lies beside the build's root, not inside it, so it is removed by hand. The last
    // measurement uses the real paths and must still pass.
    unlink(linkedRoot.c_str());
    EXPECT_EQ(stagedOutcome(build), "");
}

TEST(RuntimeMeasurement, CompiledInDigestsBindOnlyTheRunningProcess) {
    SKIP_WHEN_ROOT();
    RuntimeBuild build;
    auto self = RequesterRuntimeMeasurementAuthority::selfIntegrity(build.componentPath("corvane-requester-actuator"));
    EXPECT_TRUE(self.measuresRunningProcess());
    // A pin holds only for identical text: neither different values nor the same letters in
    // another case will do. For a staged candidate the question does not arise, so the same
    // differing pair is accepted further down.
    EXPECT_FALSE(self.compiledInComponentPinHolds("a", "b"));
    EXPECT_FALSE(self.compiledInComponentPinHolds("ab", "AB"));
    EXPECT_TRUE(self.compiledInComponentPinHolds("ab", "ab"));
    auto staged = RequesterRuntimeMeasurementAuthority::stagedCandidate();
    EXPECT_FALSE(staged.expectedActuatorPath());
    EXPECT_TRUE(staged.compiledInComponentPinHolds("a", "b"));
    // This test process is not the build's actuator and the fixture components are not the ones
    // compiled in: measured for itself, the same build is refused.
    EXPECT_EQ(stagedOutcome(build), "");
    EXPECT_EQ(thrownError([&] { requesterMeasuredRuntimeToolchain(build.buildDirectory(), build.carrierPath(), self); }),
              kGeneric);
}

}  // namespace
}  // namespace corvane
