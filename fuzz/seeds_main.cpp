// Makes the fuzz targets' starting inputs from the test kit, the way the system's own writers and
// the test maker would produce them: corvane-fuzz-seeds <directory> writes <directory>/<target>/*.
// Nothing opaque is kept in the repository; a fresh build makes fresh seeds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "actuator/custody/enrollment_bootstrap.hpp"
#include "actuator/exact_use/payload_matching.hpp"
#include "actuator/foundation/keychain_items.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/corvane_error.hpp"
#include "common/native_messaging_frame.hpp"
#include "fuzz/chunked_stream.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/crypto/random.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/process/process_info.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "platform/paths/paths.hpp"
#include "platform/xpc/frame.hpp"
#include "tests/support/browser_action_kit.hpp"
#include "tests/support/enrollment_bootstrap_kit.hpp"
#include "tests/support/exact_use_custody_kit.hpp"
#include "tests/support/exact_use_proof_kit.hpp"
#include "tests/support/extension_tree.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/protected_package_kit.hpp"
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

// A frame whose body is `bodyBytes` long, and no JSON (fuzz/chunked_stream.hpp says why).
std::string frameOfLength(std::size_t bodyBytes, std::string (*frame)(std::string_view body)) {
    return frame(std::string(bodyBytes, 'x'));
}

std::string xpcFrame(std::string_view body) {
    std::string frame(xpc::kXpcFrameHeaderBytes, '\0');
    for (std::size_t i = 0; i < xpc::kXpcFrameHeaderBytes; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return frame.append(body);
}

// Frame streams as the frame targets take them (fuzz/chunked_stream.hpp): each whole, cut after
// every byte, and cut at a few places; then frames at the length limit and just above it.
void frameStreamSeeds(SeedDirectory seeds, const std::vector<std::string>& streams, std::size_t limit,
                      std::string (*frame)(std::string_view body)) {
    for (const std::string& stream : streams) {
        seeds.add(fuzzing::chunkedStreamInput(stream));
        seeds.add(fuzzing::chunkedStreamInput(stream, std::vector<unsigned char>(fuzzing::kMostCuts, 0)));
        seeds.add(fuzzing::chunkedStreamInput(stream, {1, 2, 5, 0x0f, 0x7f}));
    }
    const std::string small = frame("{}");
    seeds.add(fuzzing::chunkedStreamInput(frameOfLength(limit, frame) + small, {2, 0x80, 0x90}));
    seeds.add(fuzzing::chunkedStreamInput(frameOfLength(limit + 1, frame) + small, {3}));
}

void frameSeeds(SeedDirectory seeds) {
    std::string ping = xpc::encodeFrame(Json{{"selector", "pingWithReply:"}, {"sequence", 1}});
    std::string echo = xpc::encodeFrame(Json{{"selector", "echo:withReply:"}, {"argument", sampleRecord()}});
    frameStreamSeeds(seeds, {ping, ping + echo, echo.substr(0, echo.size() / 2), std::string("\xff\xff\xff\x7f{}", 6)},
                     xpc::kXpcMaximumFrameBytes, xpcFrame);
}

void processSeeds(SeedDirectory seeds) {
    seeds.add('\0', readFile("/proc/self/stat"));
    seeds.add('\0', std::string("1 (a) b) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 42 0"));
    if (auto area = process::readArgumentArea(getpid())) seeds.add('\1', *area);
    seeds.add('\2', readFile("/proc/self/cmdline"));
    seeds.add('\2', std::string("a\0\0b\0caf\xc3\xa9\0", 10));
    // Parent, start ticks (little-endian) and a command name with the characters that end fields.
    std::string stat = {'\x01', '\0', '\0', '\0', '\x2a', '\0', '\0', '\0', '\0', '\0', '\0', '\0'};
    seeds.add('\3', stat + "a) b (c) d");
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
    // The first byte: the artifact (0), the envelope's JSON (1), the unsigned invitation's JSON
    // without the key fields, which the target fills in with keys of its own (2).
    for (const char* mode : {"another_machine", "this_machine"}) {
        testing::EnrollmentBootstrapKit kit(mode);
        seeds.add('\0', kit.text());
        seeds.add('\1', writeJSON(kit.envelope()));
        seeds.add('\1', kit.envelope().dump(1));
        Json invitation = kit.invitation;
        for (const char* key : {"signer_public_key", "signing_key_fingerprint", "signing_key_id", "invitation_public_key"}) {
            invitation.erase(key);
        }
        seeds.add('\2', writeJSON(invitation));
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


void nativeMessagingSeeds(SeedDirectory seeds) {
    auto frame = [](const Json& message) { return nativeMessagingFrame(nativeMessagingBody(message)); };
    std::string park = frame(Json{{"type", "execute_next"}, {"browser_channel_id", "chan_1"}});
    std::string result = frame(Json{{"type", "fill_result"}, {"action_id", "job_1"}, {"status", "completed"},
                                    {"runner_result", testing::runnerResultAtDestination(testing::sampleDestination())}});
    frameStreamSeeds(seeds, {park, park + result, frame(sampleRecord()), result.substr(0, result.size() / 2),
                             park.substr(0, 2), park.substr(0, 4), std::string("\x00\x00\x10\x00{}", 6),
                             park + nativeMessagingFrame("[1]") + park, nativeMessagingFrame("{\"a\":") + park},
                     static_cast<std::size_t>(kNativeMessagingFrameMaximumBytes),
                     [](std::string_view body) { return nativeMessagingFrame(body); });
}

void browserMessageSeeds(SeedDirectory seeds) {
    seeds.add('\0', std::string("chrome-extension://abcdefghijklmnopabcdefghijklmnop/"));
    seeds.add('\0', std::string("chrome-extension://kit/path"));
    Json destination = testing::sampleDestination();
    seeds.add('\1', writeJSON(Json{{"type", "execute_next"}, {"browser_channel_id", " chan_1 "}}));
    seeds.add('\1', writeJSON(Json{{"type", "fill_result"}, {"action_id", "job_1"}, {"status", "filled"},
                                   {"browser_action", "login"}, {"reason_code", "page_changed"},
                                   {"runner_result", testing::runnerResultAtDestination(destination)}}));
    seeds.add('\1', writeJSON(Json{{"type", "fill_observations"}, {"destination", destination},
                                   {"contexts", Json::array({Json::object(), testing::sampleContextFor(destination)})}}));
}

void coreReplySeeds(SeedDirectory seeds) {
    auto reply = [&](int status, const std::string& body) {
        seeds.add(std::string{static_cast<char>(status >> 8), static_cast<char>(status & 0xff)} + body);
    };
    reply(200, writeJSON(Json{{"job", {{"job_id", "job_1"}, {"payload", Json::object()}}}}));
    reply(204, "");
    reply(200, "[1,2]");
    reply(403, writeJSON(Json{{"error", "request proof refused"}}));
    reply(401, writeJSON(Json{{"error", "bad token kit-bearer-token"}}));
    reply(404, "not found");
    reply(503, writeJSON(Json{{"error", "unavailable"}}));
}

void urlSeeds(SeedDirectory seeds) {
    for (const char* url : {"https://user:pass@login.example:8443/sign-in/a%20b?next=%2Fhome&x#top",
                            "http://127.0.0.1:9222/json/version", "http://[::1]:80/", "chrome-extension://kit/",
                            "about:blank", "//example.com", "example.com/x", "file:///tmp/a", "?q#f"}) {
        seeds.add(std::string(url));
    }
}

Json runBinding(const char* name, std::int64_t revision) {
    return Json{{"binding_name", name}, {"item_id", std::string("item-") + name}, {"field_name", "password"},
                {"env_var", std::string(name) + "_SECRET"}, {"item_revision", revision}};
}

void deliveryPayloadSeeds(SeedDirectory seeds) {
    Json descriptor{{"argv", {"deploy", "--now"}}, {"is_simple", true}};
    Json runBody{{"delivery_target_id", "target-1"}, {"command", "deploy"}, {"working_directory", "/srv/app"},
                 {"command_descriptor", descriptor}, {"bindings", {runBinding("A", 3), runBinding("B", 7)}}};
    Json runPayload{{"delivery_action", std::string(kRunBundleDeliveryAction)}, {"delivery_target_id", "target-1"},
                    {"command", "deploy"}, {"working_directory", "/srv/app"}, {"command_descriptor", descriptor},
                    {"env_bindings", {runBinding("B", 7), runBinding("A", 3)}}};
    seeds.add(writeJSON(Json::array({Json{{"method", "POST"}, {"path", std::string(kRunBundleActionPath)},
                                          {"json_body", runBody}},
                                     runPayload})));
    Json browserPayload = testing::sampleJob("job_1", "login", true, false)["payload"];
    Json browserBody{{"browser_action", "login"}, {"item_id", "item_kit"}, {"field_name", "password"},
                     {"item_revision", 3}, {"page_origin", "https://login.example"}};
    for (std::string_view path : {kBrowserPasswordActionPath, kBrowserCaptureActionPath}) {
        seeds.add(writeJSON(Json::array({Json{{"method", " post "}, {"path", std::string(path)}, {"json_body", browserBody}},
                                         browserPayload})));
    }
}

// A delivery payload common to every destination kind, expiring ten minutes from now.
Json deliveryPayload(const char* action, const Json& destination, std::int64_t now) {
    return Json{{"delivery_action", action},
                {"local_channel_actor_profile_id", "profile_1"},
                {"local_channel_actor_id", "actor_1"},
                {"request_id", "req_1"},
                {"requester_runtime_digest", std::string(64, 'a')},
                {"expires_at_epoch_ms", now + 600000},
                {"destination_context", destination},
                {"destination_context_hash", useSHA256(destination)}};
}

// Next-job replies as the core channel returns them, for either poller (the selector's low bit:
// native actions), with expiries around the test kit's clock: live, at now, a second gone.
void deliveryJobReplySeeds(SeedDirectory seeds) {
    testing::InstalledManualClock clock;
    const std::int64_t now = clock.nowMilliseconds();
    auto reply = [](const Json& payload, const Json& id, const Json& expiry) {
        return writeJSON(Json{{"authorized", true},
                              {"result", {{"delivery_job", {{"job_id", id}, {"expires_at_epoch_ms", expiry},
                                                            {"envelope", {{"kind", "native_exact_package_payload"},
                                                                          {"payload", payload}}}}}}}});
    };
    Json inApp = deliveryPayload("browser_secret_runner", Json{{"target_context", "codex_app_browser"}}, now);
    inApp["browser_action"] = "login";
    Json native = deliveryPayload("run_bundle", Json{{"target_kind", " native_action "}}, now);
    native["command"] = Json::array({"/usr/bin/env"});
    for (const Json& expiry : {Json(now + 600000), Json(now), Json(now + 1), Json(now - 1000), Json(static_cast<double>(now + 600000))}) {
        seeds.add('\0', reply(inApp, "job_1", expiry));
        seeds.add('\1', reply(native, "job_1", expiry));
    }
    for (const char* id : {" job-\u00e9\u0663_2\n", "job.1", "job/1", "", "job 1", "\u2164x"}) seeds.add('\1', reply(native, id, now + 1000));
    seeds.add('\0', writeJSON(Json{{"authorized", true}, {"result", {{"delivery_job", nullptr}}}}));
}

// Patches onto the writeback target's own package and payload, with a context: none (a body is
// built), and each kind of change its checks meet (the selector's low bit signs the certificate
// again).
void writebackBodySeeds(SeedDirectory seeds) {
    const Json context{{"top_level_origin", "https://example.test"}, {"frame_id", 0}};
    auto patches = [&](char selector, const Json& package, const Json& payload) {
        seeds.add(selector, writeJSON(Json::array({package, payload, context})));
    };
    patches(0, Json::object(), Json::object());
    patches(0, Json{{"item_revision", 4.0}}, Json::object());
    patches(0, Json{{"wrapped_item_key", {{"vault_key_epoch", true}}}}, Json::object());
    patches(0, Json::object(), Json{{"field_name", " \n"}, {"writeback_plan", {{"operation", "delete"}}}});
    patches(0, Json{{"item_id", "item-2"}}, Json{{"writeback_plan", {{"item_id", "item-2"}, {"item_revision", 0}}}});
    patches(1, Json::object(), Json{{"writeback_plan", {{"vault_key_certificate", {{"sequence", 2}}}}}});
    patches(0, Json::object(), Json{{"writeback_plan", {{"vault_key_certificate", {{"signature", "AAAA"}}}}}});
    patches(0, Json::object(), Json{{"request_id", nullptr}, {"kind", nullptr}, {"safe_metadata", nullptr}});
}

// Worker messages for a channel, in the order a worker sends them, and the messages of the
// methods that need a hello first; each list also as sent after the target's own good hello.
void browserActuatorMethodSeeds(SeedDirectory seeds) {
    const Json destination = testing::sampleDestination();
    const Json hello = Json::array({"browserHello:withReply:", {{"type", "hello"}, {"browser_channel_id", "channel-1"}}});
    const Json upsert{1, testing::contextUpsertFor(destination)};
    const Json park{3, {{"type", "execute_next"}, {"browser_channel_id", "channel-1"}}};
    const Json job = testing::sampleJob("job_1", "login", true, true);
    const std::vector<Json> lists{
        Json::array({hello, upsert, park}),
        Json::array({upsert, Json{2, {{"type", "context.clear"}, {"tab_id", 41}}}, park, park}),
        Json::array({Json{4, {{"job_id", "job_1"}, {"stage", "filled"}, {"browser_action", "login"},
                              {"runner_result", testing::runnerResultAtDestination(destination)}}},
                     Json{5, {{"job_id", "job_1"}, {"stage", "delivered"}}}}),
        Json::array({Json{6, {{"job_id", "job_1"}, {"browser_context", destination}, {"protected_package", Json::object()}}},
                     Json{7, {{"job_id", "job_1"}, {"payload", job["payload"]}, {"observed_browser_context", destination}}},
                     Json{8, {{"exact_use_proof", Json::object()}}},
                     Json{9, {{"plaintext", "x"}, {"plan", Json::object()}, {"job_id", "job_1"},
                              {"execution_payload", job["payload"]}, {"observed_browser_context", destination}}}}),
        Json::array({Json{0, {{"type", "hello"}, {"browser_channel_id", " c\u00e9 "}, {"extension_version", "1.0"},
                              {"force_refresh", true}}},
                     Json{0, Json::array()}})};
    for (const Json& list : lists) {
        seeds.add(writeJSON(list));
        Json afterHello = Json::array({true});
        afterHello.insert(afterHello.end(), list.begin(), list.end());
        seeds.add(writeJSON(afterHello));
    }
}

void exactUseSeeds(SeedDirectory proofs, SeedDirectory packages) {
    testing::InstalledManualClock clock;
    testing::TemporaryHome home;
    testing::ExactUseCustodyKit custody;
    custody.install();
    testing::ExactUseProofKit kit{custody};
    const std::int64_t now = clock.nowMilliseconds();
    constexpr char kAsItStands = 0, kAuthorizedHere = 1, kAdmitted = 2, kObserved = 4;

    Json bundle = deliveryPayload("run_bundle", Json::object(), now);
    bundle["command"] = Json::array({"/usr/bin/env"});
    bundle["working_directory"] = "/tmp";
    Json bindings = Json::array();
    for (const char* name : {"DB_PASSWORD", "API_TOKEN"}) {
        testing::ProtectedPackageSpec spec;
        spec.packageID = std::string("pkg_") + name;
        Json sources = testing::sealedPackageUseSources(spec, custody);
        sources["binding_name"] = name;
        bindings.push_back(sources);
    }
    bundle["env_bindings"] = bindings;
    proofs.add(kAuthorizedHere, writeJSON(bundle));
    proofs.add(kAsItStands, writeJSON(kit.authorize(bundle, "job_1")));

    Json destination = testing::sampleDestination();
    Json login = deliveryPayload("browser_secret_runner", destination, now);
    login["browser_action"] = "login";
    login["expected_context"] = Json{{"driver", "chrome_extension"}};
    login.update(testing::sealedPackageUseSources(testing::ProtectedPackageSpec{}, custody));
    proofs.add(kAuthorizedHere | kAdmitted | kObserved, writeJSON(login));

    Json generate = deliveryPayload("browser_secret_runner", Json{{"page_url", "https://in-app.example"}}, now);
    generate["browser_action"] = "generate_password";
    generate["expected_context"] = Json{{"driver", "codex_in_app_browser"}};
    generate["target_metadata"] = Json{{"browser_actuator_capability", "codex_in_app_browser"}};
    proofs.add(kAuthorizedHere, writeJSON(generate));

    // Open requests: one of this seed maker's custody whole, and patches onto the target's own.
    Json package = testing::sealProtectedPackage(testing::ProtectedPackageSpec{}, custody);
    Json revision = testing::revisionPayloadFor(package, custody, testing::RevisionWriter::requesterMachine);
    Json request = testing::exactUseOpenRequest(
        testing::packageUseSources(package, revision, testing::signRevisionProof(revision, custody), custody),
        "current_password", Json::object());
    packages.add(kAsItStands, writeJSON(request));
    packages.add(kAuthorizedHere, std::string("{}"));
    packages.add(kAuthorizedHere, writeJSON(Json{{"package_sha256", " " + std::string(64, '0') + " "}}));
    packages.add(kAuthorizedHere, writeJSON(Json{{"vault_key_certificate_chain", "chain"}}));
    packages.add(kAuthorizedHere, writeJSON(Json{{"secret_package", {{"version", 3}}}}));
}

void redactionSeeds(SeedDirectory seeds) {
    auto bundle = [&](char repeats, const std::vector<std::string>& secrets, const std::string& output) {
        std::string input(1, repeats);
        for (const std::string& secret : secrets) input += secret + '\0';
        seeds.add(input + output);
    };
    bundle(0, {"hunter2", "API_TOKEN=s3cr3t"}, "login with hunter2\nAPI_TOKEN=s3cr3t\n");
    // Nested, overlapping and one inside another.
    bundle(0, {"abc", "b", "bcd", "abcd"}, "xabcdx abcabc bcbcd");
    // Composed and decomposed spellings, a secret that is a combining mark, one that is the mark.
    bundle(0, {"caf\u00e9", "e\u0301", "[REDACTED]"}, "cafe\u0301 caf\u00e9 [REDACTED] \u1e69\u0323");
    // A secret across the character cut: in the 103rd of 128 copies of 160 characters, "pw" takes
    // characters 16384 and 16385.
    bundle(static_cast<char>(127), {"pw"}, std::string(63, '.') + "pw" + std::string(95, '.'));
    // A secret followed by further marks, in either order of their classes, in a nested secret too.
    bundle(0, {"\u00e9", "p\u00e4sswort", "Caf\u00e92024", "2024"},
           "e\u0301\u0301 pa\u0308sswort\u0323 e\u0323\u0301 Cafe\u03012024\u0301");
    // Runs of marks of two alternating classes, far longer than any secret: one run as long as the
    // target makes an output (some 5000 pairs), and letters each carrying 64 pairs.
    std::string alternating;
    for (int i = 0; i < 128; ++i) alternating += "\u0323\u0301";
    bundle(static_cast<char>(127), {"\u00e1", "a\u0323\u0323\u0301"}, alternating);
    bundle(static_cast<char>(127), {"\u00e1", "a\u0323\u0323\u0301"}, "a" + alternating.substr(0, alternating.size() / 2));
    // A cut stream, ending in the start of a secret.
    bundle(static_cast<char>(0x80), {"\U0001F600", "secret"}, std::string("a\U0001F600\u0301b\U0001F1FA\U0001F1F8sec"));
}

void controllerStdinSeeds(SeedDirectory seeds) {
    const std::string request = writeJSON(Json{{"interface", "corvane.requester.v1"}, {"selector", "ping"}});
    seeds.add(std::string{'\xff', '\x07'} + request + "\n" + request + "\r\n");
    seeds.add(std::string{'\x10', '\x01'} + "[1]\n\n\r\nnot json\n" + request);
    seeds.add(std::string{'\x7f', '\x3f'} + std::string(200, 'x') + "\r\n{}\r");
}

void coreRequestURLSeeds(SeedDirectory seeds) {
    const Json query{{"channel", "browser"}, {"limit", 1}, {"tags", {"b", "a", "a b&c=d"}}, {"flag", true},
                     {"none", nullptr}, {"text", "caf\u00e9/?#%"}};
    for (const char* base : {"https://core.example/api/", "http://127.0.0.1:8443", "https://core.example:443/a%20b",
                             "http://localhost/x/../y"}) {
        for (const char* route : {"/v1/requester/next-job", "jobs/job_1/result", "a b/%2F?#"}) {
            seeds.add(writeJSON(Json::array({base, route, query})));
        }
    }
    seeds.add(writeJSON(Json::array({"https://core.example", "/", Json::object()})));
}

void devToolsPortSeeds(SeedDirectory seeds) {
    for (const char* file : {"9222\n/devtools/browser/6a1f0c3e-2b4d-4e8f-9a7b-1c2d3e4f5a6b\n",
                             "9222\r\n/devtools/browser/id", "\n+00065535\u2028/devtools/browser/x\u0085",
                             "0\n/devtools/browser/x", "65536\n/devtools/browser/x\n", "9222\n/devtools/page/x\nextra"}) {
        seeds.add(std::string(file));
    }
}

// Records of the delivery job the target writes (job_fuzzed), as the actuator writes them line by
// line, an earlier build's single object, and lines whose members have other JSON types, kept
// times outside any window and a last line a crash cut short.
void deliveryJobRecordSeeds(SeedDirectory seeds) {
    const Json first{{"job_id", "job_fuzzed"}, {"capability", "native_action_actuator"},
                     {"delivery_action", "run_bundle"}, {"seeded_machine_id", "seeded-machine"},
                     {"notes_command_start", true}};
    const std::string head = writeJSON(first) + "\n";
    const Json acknowledgement{{"status", "inject_delivered"},
                               {"message", nullptr},
                               {"details", {{"delivery_action", "run_bundle"}, {"exit_code", 0}}}};
    const auto line = [](const Json& value) { return "\n" + writeJSON(value) + "\n"; };
    seeds.add(head);
    seeds.add(head + line(Json{{"command_starting", true}}));
    seeds.add(head + line(Json{{"command_starting", true}}) + line(Json{{"acknowledgement", acknowledgement}}) +
              line(Json{{"first_failed_at_epoch_ms", std::int64_t{1'799'999'990'000}}}));
    Json earlier = first;
    earlier.erase("notes_command_start");
    earlier["acknowledgement"] = acknowledgement;
    seeds.add(writeJSON(earlier));
    for (const Json& wrong : {Json(1), Json(nullptr), Json("yes"), Json::array({true}), Json::object()}) {
        seeds.add(head + line(Json{{"command_starting", wrong}}));
        seeds.add(head + line(Json{{"acknowledgement", wrong}}));
        seeds.add(head + line(Json{{"first_failed_at_epoch_ms", wrong}}));
        Json typed = first;
        typed["notes_command_start"] = wrong;
        seeds.add(writeJSON(typed) + "\n");
        typed = first;
        typed["job_id"] = wrong;
        seeds.add(writeJSON(typed) + "\n");
    }
    for (const std::int64_t kept : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                                    std::numeric_limits<std::int64_t>::max(), std::int64_t{1'900'000'000'000}}) {
        seeds.add(head + line(Json{{"first_failed_at_epoch_ms", kept}}));
    }
    seeds.add(head + "null\n\"a line\"\n[]\n");
    seeds.add("null\n" + line(Json{{"command_starting", true}}));
    seeds.add(head + line(Json{{"command_starting", true}}) + "{\"acknowledgement\":{\"status\"");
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
        nativeMessagingSeeds({root, "native-messaging-frame"});
        browserMessageSeeds({root, "browser-message"});
        coreReplySeeds({root, "core-reply"});
        urlSeeds({root, "url-reference"});
        deliveryPayloadSeeds({root, "delivery-payload"});
        deliveryJobReplySeeds({root, "delivery-job-reply"});
        writebackBodySeeds({root, "writeback-body"});
        browserActuatorMethodSeeds({root, "browser-actuator-methods"});
        exactUseSeeds({root, "exact-use-proof"}, {root, "package"});
        redactionSeeds({root, "run-output-redaction"});
        controllerStdinSeeds({root, "controller-stdin"});
        coreRequestURLSeeds({root, "core-request-url"});
        devToolsPortSeeds({root, "devtools-active-port"});
        deliveryJobRecordSeeds({root, "delivery-job-records"});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-fuzz-seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
