#pragma once

#include <functional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"
#include "tools/distribution_builder.hpp"

namespace corvane::testing {

// Where the carrier of a generated build lies.
enum class CarrierPlacement {
    insideBuild,       // a staged build: <builds>/<name>/runtime-receipt.carrier
    twoLevelsAbove,    // the running build: <root>/runtime-receipt.carrier beside <root>/builds/<name>
};

struct RuntimeBuildOptions {
    std::string channel = "development";
    std::int64_t releaseSequence = 0;
    CarrierPlacement placement = CarrierPlacement::insideBuild;
    std::string buildName = "current";
    // Program content of the actuator (default: a small script); the test programs that measure
    // themselves ship their own executable here.
    std::string actuatorSource;
    // Program content of the browser worker (default: a small script); tests that run the worker
    // against the service ship the built one here.
    std::string browserWorkerSource;
    // The extension tree the build ships (default: the sample extension).
    std::vector<ExtensionFile> extensionFiles;
    // Ship the controller, Node runtime and executor whose digests the test build compiles in (the
    // development and release channels each have their own signed copies: the test actuators pin
    // the development ones, the release test actuator the release ones).
    bool pinnedComponents = true;
    // A program shipped as the build's browser worker (signed by the maker with the rest), in place
    // of a script.
    std::string browserWorkerPath;
};

// A distribution built by the distribution builder from throw-away programs, signed by the test
// maker of the build's channel, under a fresh directory:
//   <root>/builds/<name>/{six components, chrome-mv3/}
// with the carrier where the options put it.
class RuntimeBuild {
public:
    explicit RuntimeBuild(RuntimeBuildOptions options = {});

    const std::string& root() const { return root_.path(); }
    std::string buildsDirectory() const { return root() + "/builds"; }
    const std::string& buildDirectory() const { return distribution_.buildDirectory; }
    const std::string& carrierPath() const { return distribution_.carrierPath; }
    std::string componentPath(const std::string& name) const { return buildDirectory() + "/" + name; }
    const Json& receipt() const { return distribution_.receipt; }
    const Bytes& receiptBytes() const { return distribution_.receiptBytes; }
    const TestSigningIdentity& maker() const { return *maker_; }

    // Replaces the carrier with one of these receipt bytes, signed by the maker, at `carrierPath`
    // (default: where the carrier is now).
    void writeCarrier(const Bytes& receiptBytes, const std::string& carrierPath = {});
    // Edits the receipt; with `reseal` the runtime digests are computed again from the edited
    // components, so only the edit itself is wrong.
    void editReceipt(const std::function<void(Json&)>& edit, bool reseal = true);
    // Replaces a component with other content, signed by the maker under `identifier` (none: a
    // file that is not signed), and reseals the receipt, so that only a digest compiled into the
    // measuring program can tell the difference.
    void replaceComponent(const std::string& name, const std::string& content, const char* identifier);
    // Moves the build directory (and a carrier inside it) to `destination` on the same file
    // system: how a build is staged beside a running one under its runtime digest.
    void moveBuildDirectory(const std::string& destination);

private:
    TemporaryDirectory root_;
    const TestSigningIdentity* maker_;
    tools::Distribution distribution_;
};

}  // namespace corvane::testing
