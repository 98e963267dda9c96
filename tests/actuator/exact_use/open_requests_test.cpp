/*
 * Checks how open requests are picked out of a worker's payload, and how one request is reduced to
 * the flat record of names and hashes that describes a package's use. The refusal cases of the
 * second half each alter one part of a fresh, well-formed request, so the refusal can be laid to
 * that part. Refused shapes in either half give the same CorvaneExactUse#37.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuator/exact_use/open_requests.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownError;

// Builds a request with the eleven top-level keys that useExactPackageUse accepts. The binding
// name, field name and vault id carry outer spaces so that trimming shows: " current_password "
// has to come out as "current_password".
Json openRequest(const std::string& name = "current_password") {
    Json package{{"package_id", "pkg_1"}, {"item_id", "item_1"}, {"field_name", " password "},
                 {"aad", Json{{"version", 2}, {"vault_id", "vault_1"}}},
                 {"wrapped_item_key", Json{{"vault_key_epoch", 2}}}};
    // The hash fields filled with plain words hold no digest, so a result that copied them instead
    // of hashing the objects would not match.
    return Json{{"package", package},
                {"package_sha256", "not read here"},
                {"revision_payload", Json{{"vault_id", " vault_1 "}}},
                {"revision_proof", Json{{"signature", "s"}}},
                {"revision_proof_hash", "not read here"},
                {"binding_name", " " + name + " "},
                {"exact_use_proof", Json::object()},
                {"exact_use_proof_sha256", ""},
                {"vault_key_certificate", nullptr},
                {"vault_key_certificate_chain", Json::array()},
                {"wrapped_vault_key", nullptr}};
}

// Returns the call's error text. The count is written only once the call has returned, so a throw
// leaves the caller's value as it was.
std::string requestsOf(const Json& payload, std::size_t* count = nullptr) {
    return thrownError([&] {
        auto requests = useExactOpenRequests(payload);
        if (count != nullptr) *count = requests.size();
    });
}

TEST(ExactOpenRequests, FindsTheOpenRequestsOfEachDeliveryAction) {
    Json request = openRequest();
    struct Case {
        const char* name;
        Json payload;
        std::string expected;
        std::size_t count;
    };
    // The padded " login " shows that the action is trimmed before it is matched. A run bundle is
    // taken whole or not at all: a good binding followed by a bad one is refused. An empty binding
    // list is valid and gives 0 requests, while a missing list is an error.
    const std::vector<Case> cases{
        {"login", Json{{"delivery_action", "browser_secret_runner"}, {"browser_action", " login "}, {"authorized_open_request", request}}, "", 1},
        {"change password", Json{{"delivery_action", "browser_secret_runner"}, {"browser_action", "change_password"}, {"authorized_open_request", request}}, "", 1},
        {"generate password, request ignored", Json{{"delivery_action", "browser_secret_runner"}, {"browser_action", "generate_password"}, {"authorized_open_request", request}}, "", 0},
        {"capture, no request", Json{{"delivery_action", "browser_secret_runner"}, {"browser_action", "capture_secret"}}, "", 0},
        {"login without request", Json{{"delivery_action", "browser_secret_runner"}, {"browser_action", "login"}}, "CorvaneExactUse#37", 0},
        {"login with null request", Json{{"delivery_action", "browser_secret_runner"}, {"browser_action", "login"}, {"authorized_open_request", nullptr}}, "CorvaneExactUse#37", 0},
        {"login with a list", Json{{"delivery_action", "browser_secret_runner"}, {"browser_action", "login"}, {"authorized_open_request", Json::array({request})}}, "CorvaneExactUse#37", 0},
        {"run bundle", Json{{"delivery_action", "run_bundle"}, {"env_bindings", Json::array({Json{{"authorized_open_request", request}}, Json{{"authorized_open_request", openRequest("b")}}})}}, "", 2},
        {"run bundle without bindings", Json{{"delivery_action", "run_bundle"}, {"env_bindings", Json::array()}}, "", 0},
        {"bindings missing", Json{{"delivery_action", "run_bundle"}}, "CorvaneExactUse#37", 0},
        {"bindings an object", Json{{"delivery_action", "run_bundle"}, {"env_bindings", Json::object()}}, "CorvaneExactUse#37", 0},
        {"a binding not an object", Json{{"delivery_action", "run_bundle"}, {"env_bindings", Json::array({Json{{"authorized_open_request", request}}, "x"})}}, "CorvaneExactUse#37", 0},
        {"a binding without its request", Json{{"delivery_action", "run_bundle"}, {"env_bindings", Json::array({Json{{"authorized_open_request", request}}, Json{{"binding_name", "b"}}})}}, "CorvaneExactUse#37", 0},
        {"no action", Json{{"browser_action", "login"}, {"authorized_open_request", request}}, "CorvaneExactUse#37", 0},
        {"another action", Json{{"delivery_action", "native_action"}}, "CorvaneExactUse#37", 0},
    };
    for (const Case& c : cases) {
        // No row expects 99, so a successful call that reported another number of requests, or
        // none, fails below.
        std::size_t count = 99;
        EXPECT_EQ(requestsOf(c.payload, &count), c.expected) << c.name;
        // In the refused rows the 0 is only a filler, because the throw comes before the count is
        // written.
        if (c.expected.empty()) {
            EXPECT_EQ(count, c.count) << c.name;
        }
    }
}

// The expected hashes are taken over the objects exactly as they sit in the request, so
// package_sha256 covers " password " with its spaces although field_name is reported trimmed.
TEST(ExactPackageUse, RecomputesEveryHashFromTheRequestItself) {
    Json request = openRequest();
    Json use = useExactPackageUse(request);
    EXPECT_EQ(use, (Json{{"binding_name", "current_password"},
                         {"vault_id", "vault_1"},
                         {"package_sha256", useSHA256(request["package"])},
                         {"package_id", "pkg_1"},
                         {"package_aad_sha256", useSHA256(request["package"]["aad"])},
                         {"item_id", "item_1"},
                         {"field_name", "password"},
                         {"revision_proof_sha256", useSHA256(request["revision_proof"])},
                         {"wrapped_item_key_sha256", useSHA256(request["package"]["wrapped_item_key"])}}));

    // Key order inside the objects does not matter; fields the package lacks read as "".
    Json reordered = request;
    reordered["package"] = Json::parse(R"({"wrapped_item_key":{"vault_key_epoch":2},"aad":{"vault_id":"vault_1","version":2},
        "field_name":" password ","item_id":"item_1","package_id":"pkg_1"})");
    EXPECT_EQ(useExactPackageUse(reordered), use);
    Json bare = request;
    // Both inner objects stay present but empty, since a package without its wrapped item key is
    // refused. The vault id also stands in the aad, so the aad and the revision payload are both
    // emptied.
    bare["package"] = Json{{"aad", Json::object()}, {"wrapped_item_key", Json::object()}};
    bare["revision_payload"] = Json::object();
    Json bareUse = useExactPackageUse(bare);
    for (const char* key : {"package_id", "item_id", "field_name", "vault_id"}) EXPECT_EQ(bareUse[key], "") << key;
}

TEST(ExactPackageUse, RefusesARequestOutsideItsShape) {
    auto changed = [](auto edit) {
        Json request = openRequest();
        edit(request);
        return request;
    };
    // The key count is tested in both directions, twelve and ten. Setting package or
    // revision_payload to null keeps all eleven keys, which leaves the type of the value as the
    // reason for the refusal.
    const std::vector<std::pair<const char*, Json>> refused{
        {"a twelfth key", changed([](Json& r) { r["note"] = 1; })},
        {"no proof hash", changed([](Json& r) { r.erase("exact_use_proof_sha256"); })},
        {"package null", changed([](Json& r) { r["package"] = nullptr; })},
        {"aad a list", changed([](Json& r) { r["package"]["aad"] = Json::array(); })},
        {"wrapped item key missing", changed([](Json& r) { r["package"].erase("wrapped_item_key"); })},
        {"revision payload null", changed([](Json& r) { r["revision_payload"] = nullptr; })},
        {"revision proof a text", changed([](Json& r) { r["revision_proof"] = "proof"; })},
        {"not an object", Json::array()},
    };
    for (const auto& [name, request] : refused) {
        EXPECT_EQ(thrownError([&] { useExactPackageUse(request); }), "CorvaneExactUse#37") << name;
    }
}

}  // namespace
}  // namespace corvane
