// Makes the fuzz targets' starting inputs from the test kit, the way the system's own writers and
// the test maker would produce them: corvane-fuzz-seeds <directory> writes <directory>/<target>/*.
// Nothing opaque is kept in the repository; a fresh build makes fresh seeds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/corvane_error.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/crypto/random.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/process/process_info.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "platform/xpc/frame.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/universal_carrier.hpp"

using namespace corvane;

namespace {

class SeedDirectory {
public:
    SeedDirectory(const std::string& root, const std::string& target) : path_(root + "/" + target) {
        mkdir(path_.c_str(), 0755);
    }
    void add(const std::string& bytes) {
        std::ofstream out(path_ + "/seed-" + std::to_string(++count_), std::ios::binary);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write a seed in " + path_);
    }
    void add(const Bytes& bytes) { add(std::string(bytes.begin(), bytes.end())); }
    // The target's selector byte, then the bytes.
    void add(char selector, const std::string& bytes) { add(std::string(1, selector) + bytes); }
    void add(char selector, const Bytes& bytes) { add(selector, std::string(bytes.begin(), bytes.end())); }

private:
    std::string path_;
    int count_ = 0;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const Json& sampleRecord() {
    static const Json record{{"type", "corvane.sample.v1"},
                             {"version", 1},
                             {"nested", {{"list", {1, -2, 3.5, 1e300, true, false, nullptr}}, {"empty", Json::object()}}},
                             {"text", "caf\u00e9 \U0001F600 \"quoted\" back\\slash / tab\t"},
                             {"large", 18446744073709551615ULL},
                             {"negative", -9223372036854775807LL - 1}};
    return record;
}

void jsonSeeds(SeedDirectory seeds) {
    seeds.add(writeJSON(sampleRecord()));
    seeds.add(writeJSON(sampleRecord(), {.escapeSlashes = true}));
    seeds.add(sampleRecord().dump(2));
    seeds.add(std::string("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[{}]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"));
    seeds.add(std::string(R"({"a":"\ud83d\ude00","b":"\u0000","c":0.1,"d":-0.0,"e":1E-7})"));
}

void base64Seeds(SeedDirectory seeds) {
    Bytes random = crypto::secureRandomBytes(48);
    for (std::size_t length : {0, 1, 2, 3, 31, 48}) {
        Bytes prefix(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(length));
        seeds.add(standardBase64Encode(prefix));
        seeds.add(urlsafeBase64Encode(prefix));
    }
}

void frameSeeds(SeedDirectory seeds) {
    std::string ping = xpc::encodeFrame(Json{{"selector", "pingWithReply:"}, {"sequence", 1}});
    std::string echo = xpc::encodeFrame(Json{{"selector", "echo:withReply:"}, {"argument", sampleRecord()}});
    seeds.add(ping);
    seeds.add(ping + echo);
    seeds.add(echo.substr(0, echo.size() / 2));
    seeds.add(std::string("\xff\xff\xff\x7f{}", 6));
}

void processSeeds(SeedDirectory seeds) {
    seeds.add('\0', readFile("/proc/self/stat"));
    seeds.add('\0', std::string("1 (a) b) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 42 0"));
    if (auto area = process::readArgumentArea(getpid())) seeds.add('\1', *area);
    seeds.add('\2', readFile("/proc/self/cmdline"));
}

void codeSignatureSeeds(SeedDirectory seeds) {
    testing::TemporaryDirectory directory;
    const testing::TestPki& pki = testing::TestPki::shared();
    struct Signing {
        const testing::TestSigningIdentity* identity;
        std::optional<std::string> requirement;
    };
    std::string requirement = "anchor apple generic and identifier \"app.corvane.fuzz\" and certificate "
                              "leaf[subject.OU] = \"" + testing::TestPki::teamIdentifier() + "\"";
    for (const Signing& signing : {Signing{&pki.developerIdApplication(), std::nullopt},
                                   Signing{&pki.developerIdApplication(), requirement},
                                   Signing{nullptr, std::nullopt}}) {
        std::string path = directory.file("program");
        testing::writeTextFile(path, "#!/bin/sh\nexit 0\n", 0700);
        testing::signForTest(path, "app.corvane.fuzz", signing.identity, signing.requirement);
        seeds.add(readFile(path));
    }
}

void requirementSeeds(SeedDirectory seeds) {
    seeds.add(std::string("anchor apple generic"));
    seeds.add(std::string("identifier \"app.corvane.requester.actuator\" and anchor apple generic"));
    seeds.add("anchor apple generic and identifier \"app.corvane.requester.controller\" and certificate "
              "leaf[subject.OU] = \"" + testing::TestPki::teamIdentifier() + "\"");
}

void carrierSeeds(SeedDirectory seeds) {
    Json receipt{{"schema", std::string(requesterRuntimeReceiptSchema)},
                 {"product", std::string(requesterRuntimeReceiptProduct)},
                 {"version", 1}};
    seeds.add(testing::carrierBytes(canonicalJSONData(receipt)));
    seeds.add(testing::carrierBytes(Bytes{}));
}

void extensionSeeds(SeedDirectory seeds) {
    std::vector<testing::ExtensionFile> files = testing::sampleExtensionFiles();
    seeds.add('\0', testing::makerExtensionManifest(files));
    seeds.add('\1', files[0].content);
}

void enrollmentSeeds(SeedDirectory seeds) {
    testing::InstalledManualClock clock;
    for (const char* mode : {"another_machine", "this_machine"}) {
        testing::EnrollmentBootstrapKit kit(mode);
        seeds.add(kit.text());
    }
}

void custodySeeds(SeedDirectory seeds) {
    testing::TemporaryHome home;
    auto key = secure_enclave::MlDsa65EnclaveKey::create();
    storeKeyRepresentation(key.dataRepresentation(), requesterMachineIdentityKeyReference);
    Json vacant = vacantRequesterLifecyclePreservingManifestPin(std::nullopt);
    seeds.add('\0', canonicalJSONData(vacant));
    // An active record naming the machine key, stored as the store writes it: the envelope signed
    // by that key and its high water.
    Json active = vacant;
    active["state"] = std::string(kRequesterLifecycleStateActive);
    active["machine_identity_public_key"] = standardBase64Encode(key.publicKey());
    storeRequesterLifecycleRecordAtomically(active);
    seeds.add('\0', loadKeyRepresentation(requesterLifecycleKeyReference, nullptr));
    seeds.add('\1', loadKeyRepresentation(requesterLifecycleHighWaterKeyReference, nullptr));
    seeds.add('\2', canonicalJSONData(Json{{"version", 1}, {"state", "pending"},
                                           {"key_representation", useEncode(bytesOf("unwrap key"))}}));
}


void keychainSeeds(SeedDirectory seeds) {
    testing::TemporaryHome home;
    // The first item brings the keychain directory and its device key.
    keychain::addItem({"Corvane Fuzzing", "first", nullptr, true}, keychain::Accessibility::afterFirstUnlockThisDeviceOnly,
                      bytesOf("first"));
    int account = 0;
    for (auto accessibility : {keychain::Accessibility::afterFirstUnlockThisDeviceOnly,
                               keychain::Accessibility::whenUnlockedThisDeviceOnly}) {
        keychain::ItemQuery query{"Corvane Fuzzing", "item-" + std::to_string(++account), nullptr, true};
        seeds.add(readFile(fuzzing::addItemAndFindItsFile(query, accessibility, bytesOf("secret data"))));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane-fuzz-seeds <directory>\n");
        return 2;
    }
    std::string root = argv[1];
    mkdir(root.c_str(), 0755);
    try {
        jsonSeeds({root, "json-reader"});
        base64Seeds({root, "base64"});
        frameSeeds({root, "service-frame"});
        processSeeds({root, "process-info"});
        codeSignatureSeeds({root, "code-signature"});
        requirementSeeds({root, "requirement"});
        carrierSeeds({root, "receipt-carrier"});
        extensionSeeds({root, "extension-manifest"});
        enrollmentSeeds({root, "enrollment-bootstrap"});
        custodySeeds({root, "custody-records"});
        keychainSeeds({root, "keychain-item"});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-fuzz-seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
