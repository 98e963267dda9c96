/*
 * Checks the text forms that go into a machine request proof and the conditions under which
 * building one is refused. Query parameters are turned into a sorted, percent-encoded string, and
 * a separate check reports values that have no defined text. The proof fixture combines lifecycle
 * data, a profile binding and a request, which the tests edit before building again, and the
 * outcome is either the proof's fields or a refusal text. The last test covers which requests
 * yield a path and body for exact-use matching.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "actuator/core_channel/canonical_query.hpp"
#include "actuator/core_channel/machine_request_proof.hpp"
#include "actuator/exact_use/payload_matching.hpp"
#include "actuator/foundation/record_utilities.hpp"

namespace corvane {
namespace {

// A list becomes one pair per element, sorted by value, so ["2","1"] gives b=1&b=2. A null keeps
// its name with an empty value, while an empty list leaves no pair at all. Encoding works on UTF-8
// bytes, so é becomes %C3%A9, and a space becomes %20, not a plus sign.
TEST(CanonicalQuery, PairsAndString) {
    const Json params = Json::parse(R"({"a":"x y","b":["2","1"],"c":null,"é":"a/b*"})");
    EXPECT_EQ(canonicalQueryString(params), "a=x%20y&b=1&b=2&c=&%C3%A9=a%2Fb%2A");
    // Booleans are written as 1 and 0, and a whole floating-point number loses its fraction, so
    // 3.0 becomes 3. A query that is not an object gives an empty string.
    struct Case {
        Json query;
        std::string text;
    } cases[] = {
        {Json::parse(R"({"k":[]})"), ""},
        {Json::parse(R"({"k":null})"), "k="},
        {Json::object(), ""},
        {nullptr, ""},
        {Json::array({"a"}), ""},
        {Json::parse(R"({"t":true,"f":false,"n":-12,"d":3.0})"), "d=3&f=0&n=-12&t=1"},
        // Equal names are ordered by value, in byte order.
        {Json::parse(R"({"k":["b","B","a"]})"), "k=B&k=a&k=b"},
        {Json::parse(R"({"~-._":"+ &="})"), "~-._=%2B%20%26%3D"},
    };
    for (const Case& c : cases) EXPECT_EQ(canonicalQueryString(c.query), c.text) << c.query.dump();
    EXPECT_TRUE(canonicalQueryPairs(nullptr).empty());
}

// Fractions have no defined text, but 4.0 passes because it is whole. Lists may hold simple values
// only: a nested list is refused, and so is a fraction inside a list.
TEST(CanonicalQuery, OnlyValuesWithADefinedTextCanBeSigned) {
    for (const char* defined : {R"({"a":"x","b":null,"c":1,"d":true,"e":["1",2],"f":4.0})", "{}"}) {
        const Json query = Json::parse(defined);
        EXPECT_TRUE(canonicalQueryHasDefinedText(&query)) << defined;
    }
    for (const char* undefined : {R"({"a":1.5})", R"({"a":{"b":1}})", R"({"a":[["x"]]})", R"({"a":[0.25]})"}) {
        const Json query = Json::parse(undefined);
        EXPECT_FALSE(canonicalQueryHasDefinedText(&query)) << undefined;
    }
}

// The 19 unsigned fields from fixed sources: what the core rebuilds on its side.
class UnsignedProof : public ::testing::Test {
protected:
    // The padded id and the doubled trailing slash are there so that the field checks also prove
    // the clean-up.
    Json lifecycle{{"seeded_machine_id", " seed-1 "},
                   {"machine_identity_public_key", standardBase64Encode(bytesOf("machine public key"))},
                   {"core_base_url", "https://core.test//"},
                   {"tenant_id", "tenant-1"}};
    RequesterLifecycleAuthorityBinding binding{3, ""};
    Json request{{"method", "post"}, {"path", "/v1/vault/secret-actions/run-bundles"},
                 {"params", Json::object()}, {"json_body", nullptr}};

    // Reads the fixture's members as they are at the time of the call, so a test changes them
    // first and then builds. The fixed time and nonce keep results repeatable.
    std::variant<Json, std::string> build(const std::string& profile = "profile-1", const std::string& actor = "actor-1") {
        return unsignedNativeMachineProof(request, profile, actor,
                                          NativeMachineProofSources{lifecycle, binding, "epoch", 1000, "nonce"});
    }
    // std::get throws if the build was refused, so a test expecting fields fails instead of
    // reading a refusal as a proof.
    Json proof() { return std::get<Json>(build()); }
    // Gives "signed" when a proof was built, so an expected refusal that did not happen shows up
    // as a plain text mismatch.
    std::string refusal(const std::string& profile = "profile-1", const std::string& actor = "actor-1") {
        auto result = build(profile, actor);
        return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "signed";
    }
};

TEST_F(UnsignedProof, FieldsFromTheLifecycleAndTheRequest) {
    const Json p = proof();
    EXPECT_EQ(p.size(), 19u);
    EXPECT_EQ(p["type"], "corvane.native_machine_request_proof.v1");
    EXPECT_EQ(p["seeded_machine_id"], "seed-1");
    // The fingerprint covers the decoded key bytes, not their base64 text.
    EXPECT_EQ(p["machine_key_fingerprint"], sha256Hex(bytesOf("machine public key")));
    EXPECT_EQ(p["audience"], "https://core.test");
    EXPECT_EQ(p["security_domain"], "tenant-1");
    EXPECT_EQ(p["method"], "POST");
    // A null body hashes as zero bytes, not as the text "null".
    EXPECT_EQ(p["body_sha256"], sha256Hex(Bytes{}));
    EXPECT_EQ(p["profile_store_sha256"], "");
    // The proof lasts 120000 ms, which is two minutes.
    EXPECT_EQ(p["expires_at_epoch_ms"].get<std::int64_t>() - p["issued_at_epoch_ms"].get<std::int64_t>(), 120000);
}

// Only the trailing slash is cut from the base URL, so /base stays. A blank tenant falls back to
// "local", an undecodable key is hashed as empty bytes, and a missing body counts the same as a
// null one.
TEST_F(UnsignedProof, EdgeCases) {
    lifecycle["core_base_url"] = "https://core.test/base/";
    lifecycle["tenant_id"] = "  ";
    lifecycle["machine_identity_public_key"] = "not base64!";
    request.erase("json_body");
    Json p = proof();
    EXPECT_EQ(p["audience"], "https://core.test/base");
    EXPECT_EQ(p["security_domain"], "local");
    EXPECT_EQ(p["machine_key_fingerprint"], sha256Hex(Bytes{}));
    EXPECT_EQ(p["body_sha256"], sha256Hex(Bytes{}));
    // An empty object is still a body: its two characters are hashed, which keeps it distinct from
    // no body.
    request["json_body"] = Json::object();
    EXPECT_EQ(proof()["body_sha256"], sha256Hex(std::string_view("{}")));
    // The hashed text is compact JSON, with no spaces and the slash left unescaped.
    request["json_body"] = Json::array({1, "a/b"});
    EXPECT_EQ(proof()["body_sha256"], sha256Hex(std::string_view("[1,\"a/b\"]")));
}

// Each fault is repaired before or as the next is introduced, so every refusal text points at one
// cause.
TEST_F(UnsignedProof, Refusals) {
    EXPECT_EQ(refusal("", "actor-1"), "native machine proof identity is incomplete");
    EXPECT_EQ(refusal("profile-1", ""), "native machine proof identity is incomplete");
    binding.profileStoreGeneration = 0;
    EXPECT_EQ(refusal(), "requester profile authority is unavailable");
    binding.profileStoreGeneration = -1;
    EXPECT_EQ(refusal(), "requester profile authority is unavailable");
    // A generation of 1 is accepted, so the next refusal comes from the blank path.
    binding.profileStoreGeneration = 1;
    request["path"] = " ";
    EXPECT_EQ(refusal(), "core request method/path is missing");
    request["path"] = "/v1/tools";
    request["json_body"] = "text";
    EXPECT_EQ(refusal(), "core request body canonicalization failed");
    request["json_body"] = nullptr;
    request["params"] = Json{{"limit", 1.5}};
    EXPECT_EQ(refusal(), "core request query canonicalization failed");
    // Stripping the slashes from "///" leaves no audience, which is reported as an incomplete
    // identity.
    lifecycle["core_base_url"] = "///";
    request["params"] = Json::object();
    EXPECT_EQ(refusal(), "native machine proof identity is incomplete");
}

// Method and path are trimmed and the method's letter case is ignored, so " post " qualifies. The
// result keeps only the path and body; another method, a list as body or a path outside the secret
// actions gives nothing.
TEST(RequestBinding, OnlySecretActionPostsWithAnObjectBody) {
    const Json body{{"action", "fill"}};
    EXPECT_EQ(exactUseRequestBinding(Json{{"method", " post "}, {"path", " /v1/vault/secret-actions/browser-password "},
                                          {"json_body", body}}),
              (Json{{"path", "/v1/vault/secret-actions/browser-password"}, {"body", body}}));
    EXPECT_TRUE(exactUseRequestBinding(
        Json{{"method", "POST"}, {"path", "/v1/vault/secret-actions/browser-capture-secret"}, {"json_body", body}}));
    EXPECT_FALSE(exactUseRequestBinding(
        Json{{"method", "GET"}, {"path", "/v1/vault/secret-actions/run-bundles"}, {"json_body", body}}));
    EXPECT_FALSE(exactUseRequestBinding(
        Json{{"method", "POST"}, {"path", "/v1/vault/secret-actions/run-bundles"}, {"json_body", Json::array()}}));
    EXPECT_FALSE(exactUseRequestBinding(Json{{"method", "POST"}, {"path", "/v1/vault/protected-items"}, {"json_body", body}}));
}

}  // namespace
}  // namespace corvane
