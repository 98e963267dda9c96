/*
 * Checks whether a payload about to be delivered answers the request that asked for it. A request
 * is first reduced to a binding of path and body; the path then selects the comparison, for a run
 * bundle or for a browser action, and the browser one rests on the origin helpers tested last. The
 * matcher tables start from a body and payload that match, apply a change to fresh copies and
 * compare the verdict. Several changes make both sides equally bad, since being equal is not
 * enough for a match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "actuator/exact_use/exact_origin.hpp"
#include "actuator/exact_use/payload_matching.hpp"

namespace corvane {
namespace {

using Change = std::function<void(Json& body, Json& payload)>;
// One row of a matcher table. The change gets both sides, so it can break either of them or alter
// both alike; matches is the verdict expected after the change.
struct Case {
    const char* name;
    Change change;
    bool matches;
};

TEST(ExactUseRequestBinding, KeepsPathAndBodyOfSecretActionPostsOnly) {
    Json body = {{"command", "deploy"}};
    Json request = {{"method", " post "}, {"path", "  /v1/vault/secret-actions/run-bundles\n"}, {"json_body", body}};
    // Method and path are trimmed and the method's case is ignored, so " post " counts as POST.
    // The binding holds path and body alone; the method has done its work once the request is
    // admitted.
    EXPECT_EQ(exactUseRequestBinding(request), (Json{{"path", "/v1/vault/secret-actions/run-bundles"}, {"body", body}}));
    Json capture = {{"method", "POST"}, {"path", "/v1/vault/secret-actions/browser-capture-secret"}, {"json_body", body}};
    EXPECT_EQ(exactUseRequestBinding(capture)->at("path"), "/v1/vault/secret-actions/browser-capture-secret");

    // Each change starts from the accepted request. Unlike the method, the path must match exactly
    // after trimming: a query or a capital letter is enough to lose the binding.
    const std::pair<const char*, std::function<void(Json&)>> refused[] = {
        {"GET", [](Json& r) { r["method"] = "GET"; }},
        {"a query", [](Json& r) { r["path"] = "/v1/vault/secret-actions/run-bundles?x=1"; }},
        {"another case", [](Json& r) { r["path"] = "/v1/vault/secret-actions/Run-Bundles"; }},
        {"another route", [](Json& r) { r["path"] = "/v1/vault/items"; }},
        {"a list body", [](Json& r) { r["json_body"] = Json::array(); }},
        {"no body", [](Json& r) { r.erase("json_body"); }},
        {"no method", [](Json& r) { r.erase("method"); }},
    };
    for (const auto& [name, change] : refused) {
        Json changed = request;
        change(changed);
        EXPECT_FALSE(exactUseRequestBinding(changed)) << name;
    }
    EXPECT_FALSE(exactUseRequestBinding(Json::array()));
}

// Builds one binding in the form shared by both sides, with the item id derived from the name: "A"
// gives "item-A". Without a revision the key is left out rather than set to null, which is how a
// request leaves the revision open.
Json runBinding(const char* name, const char* env, std::optional<std::int64_t> revision) {
    Json binding = {{"binding_name", name}, {"item_id", std::string("item-") + name}, {"field_name", "password"},
                    {"env_var", env}};
    if (revision) binding["item_revision"] = *revision;
    return binding;
}

Json runBody() {
    return {{"delivery_target_id", "target-1"},
            {"command", "deploy"},
            {"working_directory", "/srv/app"},
            {"command_descriptor", {{"is_simple", true}, {"argv", {"deploy", "--now"}}}},
            {"bindings", {runBinding("A", "A_SECRET", 3), runBinding("B", "B_SECRET", std::nullopt)}}};
}

// The delivered side of runBody(), with the list under env_bindings. B carries revision 7 because
// an open request still needs a real revision in the delivery. The descriptor has its keys in
// another order, which must make no difference.
Json runPayload() {
    return {{"delivery_action", "run_bundle"},
            {"delivery_target_id", "target-1"},
            {"command", "deploy"},
            {"working_directory", "/srv/app"},
            {"command_descriptor", {{"argv", {"deploy", "--now"}}, {"is_simple", true}}},
            {"env_bindings", {runBinding("A", "A_SECRET", 3), runBinding("B", "B_SECRET", 7)}}};
}

// Bindings are paired regardless of order, but each asked binding needs a delivered one of its own
// and duplicates are refused. [A, A] fails against [A, B] and even against itself, and so do two
// empty lists.
TEST(ExactUsePayloadMatcher, RunBundles) {
    // A missing and a null working directory are equal, while an empty one is a value of its own;
    // a target is trimmed, a directory is not. For revisions, 3 asked needs 3 delivered, and 3.9
    // passes because it is cut to 3. B asks for none, so 7 passes, but 0, -1 and nothing fail;
    // 1e300 does not fit 64 bits, reads as nothing and fails too.
    const Case cases[] = {
        {"as asked", [](Json&, Json&) {}, true},
        {"another delivery action", [](Json&, Json& p) { p["delivery_action"] = "browser_secret_runner"; }, false},
        {"another target", [](Json&, Json& p) { p["delivery_target_id"] = "target-2"; }, false},
        {"target empty on both sides", [](Json& b, Json& p) { b["delivery_target_id"] = p["delivery_target_id"] = ""; }, false},
        {"target trimmed", [](Json& b, Json&) { b["delivery_target_id"] = " target-1\n"; }, true},
        {"another command", [](Json&, Json& p) { p["command"] = "deploy2"; }, false},
        {"working directory absent on both sides", [](Json& b, Json& p) { b.erase("working_directory"); p.erase("working_directory"); }, true},
        {"working directory with a trailing slash", [](Json&, Json& p) { p["working_directory"] = "/srv/app/"; }, false},
        {"working directory absent against empty", [](Json& b, Json& p) { b.erase("working_directory"); p["working_directory"] = ""; }, false},
        {"working directory absent on one side", [](Json&, Json& p) { p.erase("working_directory"); }, false},
        {"working directory null against absent", [](Json& b, Json& p) { b["working_directory"] = nullptr; p.erase("working_directory"); }, true},
        {"working directory not trimmed", [](Json&, Json& p) { p["working_directory"] = "/srv/app "; }, false},
        {"descriptor differs", [](Json&, Json& p) { p["command_descriptor"]["is_simple"] = false; }, false},
        {"descriptor not an object on both sides", [](Json& b, Json& p) { b["command_descriptor"] = p["command_descriptor"] = "x"; }, false},
        {"bindings in another order", [](Json&, Json& p) { std::swap(p["env_bindings"][0], p["env_bindings"][1]); }, true},
        {"asked [A, A] against [A, B]", [](Json& b, Json&) { b["bindings"][1] = b["bindings"][0]; }, false},
        {"[A, A] against [A, A]", [](Json& b, Json& p) { b["bindings"][1] = b["bindings"][0]; p["env_bindings"][1] = p["env_bindings"][0]; }, false},
        {"one binding more", [](Json&, Json& p) { p["env_bindings"].push_back(runBinding("C", "C_SECRET", 1)); }, false},
        {"empty bindings on both sides", [](Json& b, Json& p) { b["bindings"] = p["env_bindings"] = Json::array(); }, false},
        {"a binding that is not an object", [](Json&, Json& p) { p["env_bindings"].push_back("C"); }, false},
        {"another env var", [](Json&, Json& p) { p["env_bindings"][0]["env_var"] = "OTHER"; }, false},
        {"another field", [](Json&, Json& p) { p["env_bindings"][0]["field_name"] = "token"; }, false},
        {"required false against its default", [](Json&, Json& p) { p["env_bindings"][0]["required"] = false; }, false},
        {"required true against its default", [](Json&, Json& p) { p["env_bindings"][0]["required"] = true; }, true},
        {"required as text reads as its default", [](Json& b, Json&) { b["bindings"][0]["required"] = "false"; }, true},
        {"asked revision 3, delivered 4", [](Json&, Json& p) { p["env_bindings"][0]["item_revision"] = 4; }, false},
        {"asked revision 3, delivered none", [](Json&, Json& p) { p["env_bindings"][0].erase("item_revision"); }, false},
        {"open revision, delivered 0", [](Json&, Json& p) { p["env_bindings"][1]["item_revision"] = 0; }, false},
        {"open revision, delivered none", [](Json&, Json& p) { p["env_bindings"][1].erase("item_revision"); }, false},
        {"open revision, delivered -1", [](Json&, Json& p) { p["env_bindings"][1]["item_revision"] = -1; }, false},
        {"selector names the item", [](Json& b, Json& p) {
             // The plain ids differ, "stale" against "other", yet both selectors name item-A. The
             // match shows that the selector replaces the plain id on both sides.
             b["bindings"][0]["item_id"] = "stale";
             b["bindings"][0]["selector"] = {{"item_id", "item-A"}};
             p["env_bindings"][0]["item_id"] = "other";
             p["env_bindings"][0]["selector"] = {{"item_id", "item-A"}};
         }, true},
        {"selector with a number as item", [](Json& b, Json&) { b["bindings"][0]["selector"] = {{"item_id", 5}}; }, false},
        {"selector field wins", [](Json& b, Json&) { b["bindings"][0]["selector"] = {{"field_name", "token"}}; }, false},
        {"selector revision wins", [](Json& b, Json&) { b["bindings"][0]["selector"] = {{"item_revision", 4}}; }, false},
        {"selector revision as text falls back", [](Json& b, Json&) { b["bindings"][0]["selector"] = {{"item_revision", "4"}}; }, true},
        {"selector that is not an object", [](Json& b, Json&) { b["bindings"][0]["selector"] = "ignored"; }, true},
        {"an empty env var", [](Json& b, Json& p) { b["bindings"][0]["env_var"] = p["env_bindings"][0]["env_var"] = ""; }, false},
        {"a revision beyond 64 bits reads as none", [](Json&, Json& p) { p["env_bindings"][1]["item_revision"] = 1e300; }, false},
        {"a fractional revision is truncated", [](Json&, Json& p) { p["env_bindings"][0]["item_revision"] = 3.9; }, true},
    };
    // Each row gets a new body and payload, so no change leaks into the next. The verdict is taken
    // twice, directly and through a binding, to show that the path leads to the same rules.
    for (const Case& c : cases) {
        Json body = runBody();
        Json payload = runPayload();
        c.change(body, payload);
        EXPECT_EQ(exactRunPayloadMatches(body, payload), c.matches) << c.name;
        Json binding = {{"path", kRunBundleActionPath}, {"body", body}};
        EXPECT_EQ(exactUsePayloadMatchesRequest(binding, payload), c.matches) << c.name;
    }
}

TEST(ExactUsePayloadMatcher, RunBindingNormalisation) {
    Json element = {{"binding_name", " DB "}, {"item_id", "item-1"}, {"field_name", "password"}, {"env_var", "DB_PW"},
                    {"selector", {{"item_revision", 9}, {"field_name", "secret"}}}, {"item_revision", 2}};
    // The selector wins key by key: revision 9 replaces 2 and "secret" replaces "password", while
    // item_id, which it lacks, comes from the element. The name is trimmed and required is filled
    // in as true.
    EXPECT_EQ(exactRunBinding(element), (Json{{"binding_name", "DB"}, {"item_id", "item-1"}, {"field_name", "secret"},
                                             {"env_var", "DB_PW"}, {"required", true}, {"item_revision", 9}}));
    element.erase("selector");
    element.erase("item_revision");
    element["required"] = false;
    // With neither selector nor revision the result has no item_revision key at all, which on the
    // asking side means an open revision; an explicit false for required is kept.
    EXPECT_EQ(exactRunBinding(element), (Json{{"binding_name", "DB"}, {"item_id", "item-1"}, {"field_name", "password"},
                                             {"env_var", "DB_PW"}, {"required", false}}));
    // A blank name is empty after trimming, and a binding without a name yields no result.
    element["binding_name"] = " ";
    EXPECT_FALSE(exactRunBinding(element));
}

// The two context entries name different hosts; top_level_origin is tried before page_url, so the
// request counts as coming from accounts.example.com.
Json browserBody() {
    return {{"action", "login"},
            {"field_evidence", {{"form", "login"}, {"fields", {"username", "password"}}}},
            {"browser_context", {{"top_level_origin", "https://Accounts.Example.com"}, {"page_url", "https://other.example/x"}}},
            {"selection_hint", {{"item_id", "item-1"}, {"item_revision", 4}}}};
}

// Matches browserBody() through normalisation: port 443 is the default of https and host case is
// ignored, so both sides have the same origin. The login also needs the site in the revision
// payload to cover that host, and example.com does so as its parent.
Json browserPayload() {
    return {{"delivery_action", "browser_secret_runner"},
            {"browser_action", "login"},
            {"field_evidence", {{"fields", {"username", "password"}}, {"form", "login"}}},
            {"expected_context", {{"expected_origin", "https://accounts.example.com:443"}}},
            {"item_id", "item-1"},
            {"item_revision", 4},
            {"field_name", "password"},
            {"revision_payload", {{"safe_metadata", {{"site", "https://example.com/login"}}}}}};
}

// Switches both sides to generation; further edits in a row then show what a generation still
// compares.
void generate(Json& b, Json& p) {
    b["action"] = "generate_password";
    p["browser_action"] = "generate_password";
}

// For a login, item and revision are compared just when the hint names them, and the delivered
// field must be "password" unless the body names another. The site must cover the host, whatever
// its own scheme or port. An origin missing on both sides is a refusal, not an equality.
TEST(ExactUsePayloadMatcher, BrowserActions) {
    // Missing evidence in the body reads as an empty object, so it equals {} but not null. An
    // asked create_password is turned into generate_password before the comparison, so a delivery
    // that says generate_password matches and one that says create_password does not.
    const Case cases[] = {
        {"login as asked", [](Json&, Json&) {}, true},
        {"another delivery action", [](Json&, Json& p) { p["delivery_action"] = "run_bundle"; }, false},
        {"another browser action", [](Json&, Json& p) { p["browser_action"] = "change_password"; }, false},
        {"change password", [](Json& b, Json& p) { b["action"] = p["browser_action"] = "change_password"; }, true},
        {"an unknown action on both sides", [](Json& b, Json& p) { b["action"] = p["browser_action"] = "fill"; }, false},
        {"capture on the password path", [](Json& b, Json& p) { b["action"] = p["browser_action"] = "capture_secret"; }, false},
        {"evidence differs", [](Json&, Json& p) { p["field_evidence"]["form"] = "signup"; }, false},
        {"evidence missing against empty", [](Json& b, Json& p) { b.erase("field_evidence"); p["field_evidence"] = Json::object(); }, true},
        {"evidence missing against null", [](Json& b, Json& p) { b.erase("field_evidence"); p["field_evidence"] = nullptr; }, false},
        {"another origin", [](Json&, Json& p) { p["expected_context"]["expected_origin"] = "https://evil.example"; }, false},
        {"another port", [](Json&, Json& p) { p["expected_context"]["expected_origin"] = "https://accounts.example.com:8443"; }, false},
        {"another scheme", [](Json&, Json& p) { p["expected_context"]["expected_origin"] = "http://accounts.example.com"; }, false},
        {"origin from a later key", [](Json&, Json& p) { p["expected_context"] = {{"origin", "nonsense"}, {"page_url", "https://accounts.example.com/login"}}; }, true},
        {"no usable origin on either side", [](Json& b, Json& p) { b["browser_context"] = {{"page_url", "about:blank"}}; p["expected_context"] = Json::object(); }, false},
        {"context not an object", [](Json& b, Json&) { b["browser_context"] = "https://accounts.example.com"; }, false},
        {"another item", [](Json&, Json& p) { p["item_id"] = "item-2"; }, false},
        {"no item asked", [](Json& b, Json& p) { b["selection_hint"].erase("item_id"); p["item_id"] = "item-2"; }, true},
        {"another revision", [](Json&, Json& p) { p["item_revision"] = 5; }, false},
        {"revision asked, none delivered", [](Json&, Json& p) { p.erase("item_revision"); }, false},
        {"no revision asked", [](Json& b, Json& p) { b["selection_hint"].erase("item_revision"); p["item_revision"] = 9; }, true},
        {"hint that is not an object", [](Json& b, Json& p) { b["selection_hint"] = "item-2"; p["item_id"] = "item-2"; }, true},
        {"login without a field name gets password only", [](Json&, Json& p) { p["field_name"] = "pin"; }, false},
        {"named field", [](Json& b, Json& p) { b["field_name"] = p["field_name"] = "pin"; }, true},
        {"subdomain of the site", [](Json&, Json& p) { p["revision_payload"]["safe_metadata"]["site"] = "example.com"; }, true},
        {"site on another scheme and port", [](Json&, Json& p) { p["revision_payload"]["safe_metadata"]["site"] = "http://example.com:8080"; }, true},
        {"bare site with a port", [](Json&, Json& p) { p["revision_payload"]["safe_metadata"]["site"] = "example.com:443"; }, true},
        {"site equal to the host", [](Json&, Json& p) { p["revision_payload"]["safe_metadata"]["site"] = "accounts.example.com"; }, true},
        {"site with a trailing dot", [](Json&, Json& p) { p["revision_payload"]["safe_metadata"]["site"] = "example.com."; }, false},
        {"lookalike site", [](Json&, Json& p) { p["revision_payload"]["safe_metadata"]["site"] = "ample.com"; }, false},
        {"site of a subdomain", [](Json&, Json& p) { p["revision_payload"]["safe_metadata"]["site"] = "login.accounts.example.com"; }, false},
        {"site not a text", [](Json&, Json& p) { p["revision_payload"]["safe_metadata"]["site"] = 7; }, false},
        {"no safe metadata", [](Json&, Json& p) { p["revision_payload"].erase("safe_metadata"); }, false},
        {"no revision payload", [](Json&, Json& p) { p.erase("revision_payload"); }, false},
        {"generate", generate, true},
        {"create is generate", [](Json& b, Json& p) { b["action"] = "create_password"; p["browser_action"] = "generate_password"; }, true},
        {"create delivered as create", [](Json& b, Json& p) { b["action"] = p["browser_action"] = "create_password"; }, false},
        {"generate compares no item, field or site", [](Json& b, Json& p) {
             // Although the hint still asks for item-1, the delivered item "other" is accepted, as
             // are the field "pin" and a missing site. Origin and evidence stay binding, as the
             // next two rows show.
             generate(b, p);
             p["item_id"] = "other";
             p["field_name"] = "pin";
             p.erase("revision_payload");
         }, true},
        {"generate still compares the origin", [](Json& b, Json& p) {
             generate(b, p);
             p["expected_context"]["expected_origin"] = "https://evil.example";
         }, false},
        {"generate still compares the evidence", [](Json& b, Json& p) {
             generate(b, p);
             p["field_evidence"] = Json::object();
         }, false},
    };
    for (const Case& c : cases) {
        Json body = browserBody();
        Json payload = browserPayload();
        c.change(body, payload);
        EXPECT_EQ(exactBrowserPayloadMatches(kBrowserPasswordActionPath, body, payload), c.matches) << c.name;
        Json binding = {{"path", kBrowserPasswordActionPath}, {"body", body}};
        EXPECT_EQ(exactUsePayloadMatchesRequest(binding, payload), c.matches) << c.name;
    }
}

// A capture asks for "capture_secret" by its path and is compared like a generation.
TEST(ExactUsePayloadMatcher, CaptureRequests) {
    // Turns the login pair into a capture. The body loses its action because the path already
    // states it; the unrelated item and the missing revision payload would fail a login but must
    // not count here.
    auto capture = [](Json& b, Json& p) {
        b.erase("action");
        p["browser_action"] = "capture_secret";
        p.erase("revision_payload");
        p["item_id"] = "unrelated";
    };
    // Rows that add a change of their own call capture first. The body may repeat
    // "capture_secret", but a different action contradicts the path and is refused.
    const Case cases[] = {
        {"capture as asked", capture, true},
        {"the body names capture", [&](Json& b, Json& p) { capture(b, p); b["action"] = "capture_secret"; }, true},
        {"the body names another action", [&](Json& b, Json& p) { capture(b, p); b["action"] = "login"; }, false},
        {"a login delivery", [&](Json& b, Json& p) { capture(b, p); p["browser_action"] = "login"; }, false},
        {"another origin", [&](Json& b, Json& p) { capture(b, p); p["expected_context"]["expected_origin"] = "https://evil.example"; }, false},
        {"other evidence", [&](Json& b, Json& p) { capture(b, p); p["field_evidence"] = Json::object(); }, false},
        {"a run delivery", [&](Json& b, Json& p) { capture(b, p); p["delivery_action"] = "run_bundle"; }, false},
    };
    for (const Case& c : cases) {
        Json body = browserBody();
        Json payload = browserPayload();
        c.change(body, payload);
        Json binding = {{"path", kBrowserCaptureActionPath}, {"body", body}};
        EXPECT_EQ(exactUsePayloadMatchesRequest(binding, payload), c.matches) << c.name;
    }
}

TEST(ExactUsePayloadMatcher, BindingWithoutAnObjectBodyNeverMatches) {
    // The three bindings have a text body, no body, and no object at all. Each is tried with both
    // payloads, so neither the run nor the browser comparison may accept a request that has
    // nothing to compare.
    for (const Json& binding : {Json{{"path", kRunBundleActionPath}, {"body", "text"}},
                                Json{{"path", kBrowserPasswordActionPath}}, Json::array()}) {
        EXPECT_FALSE(exactUsePayloadMatchesRequest(binding, runPayload())) << binding.dump();
        EXPECT_FALSE(exactUsePayloadMatchesRequest(binding, browserPayload())) << binding.dump();
    }
}

TEST(ExactCanonicalEqual, ComparesCanonicalForms) {
    EXPECT_TRUE(exactCanonicalEqual(Json{{"a", 1}, {"b", "/x"}}, Json::parse(R"({"b":"/x","a":1})")));
    EXPECT_FALSE(exactCanonicalEqual("x", "x "));
    EXPECT_TRUE(exactCanonicalEqual(nullptr, Json()));
    // 1 and 1.0 are the same number in canonical form, whereas the text "1" on the next line stays
    // a text.
    EXPECT_TRUE(exactCanonicalEqual(1, 1.0));
    EXPECT_FALSE(exactCanonicalEqual(1, "1"));
    // JSON has no way to write NaN, so it must not match even itself.
    EXPECT_FALSE(exactCanonicalEqual(std::nan(""), std::nan("")));
}

TEST(ExactOrigin, OriginsOfUrlTexts) {
    // A port is dropped when it is the default of its own scheme, 443 for https and 80 for http;
    // port 80 on https is therefore kept. User info, path, query and fragment go, and scheme and
    // host turn to lower case. The result is empty, not an error, for a text without scheme or
    // host, for a leading space, which is not trimmed, and for values that are no text.
    const std::pair<Json, const char*> cases[] = {
        {"HTTPS://Example.COM:443/login?x=1", "https://example.com"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"http://localhost:80/", "http://localhost"},
        {"https://example.com:80/", "https://example.com:80"},
        {"http://example.com:443/", "http://example.com:443"},
        {"https://user:pw@example.com/#x", "https://example.com"},
        {"chrome-extension://ABC/page.html", "chrome-extension://abc"},
        {"http://[::1]:9222/", "http://[::1]:9222"},
        {"about:blank", ""},
        {"example.com", ""},
        {"//example.com", ""},
        {" https://example.com", ""},
        {"https://", ""},
        {Json(7), ""},
        {Json(), ""},
    };
    for (const auto& [value, origin] : cases) EXPECT_EQ(exactOrigin(value), origin) << value.dump();
}

TEST(ExactOrigin, BrowserContextsTryTheirKeysInOrder) {
    EXPECT_EQ(exactBrowserOrigin(Json{{"expected_origin", "https://a.example"}, {"current_url", "https://b.example/x"}}),
              "https://a.example");
    // A key whose value has no origin is passed over: about:blank gives way to frame_origin, which
    // is taken before page_url.
    EXPECT_EQ(exactBrowserOrigin(Json{{"expected_origin", "about:blank"}, {"frame_origin", "https://f.example"},
                                      {"top_level_origin", 5}, {"page_url", "https://p.example"}}),
              "https://f.example");
    EXPECT_EQ(exactBrowserOrigin(Json{{"page_url", "https://p.example/a"}}), "https://p.example");
    // The key "url" is not among those looked up, so a valid address under it yields nothing.
    EXPECT_EQ(exactBrowserOrigin(Json{{"url", "https://p.example/a"}}), "");
    EXPECT_EQ(exactBrowserOrigin(Json("https://p.example")), "");
}

TEST(ExactOrigin, SitesAllowTheirHostAndSubdomains) {
    // Scheme, port and letter case are ignored; the site must be the host itself or a parent of
    // it, cut at a dot. badexample.com ends in example.com but has no dot before it, so it fails.
    // The relation runs one way: example.com covers accounts.example.com, not the reverse. A
    // trailing dot on the site is not removed and fails, and an empty site or origin allows
    // nothing.
    const std::tuple<Json, const char*, bool> cases[] = {
        {"https://example.com/login", "https://accounts.example.com", true},
        {"example.com", "https://example.com", true},
        {"example.com", "http://example.com:8080", true},
        {"EXAMPLE.com", "https://Accounts.example.COM", true},
        {"example.com", "https://badexample.com", false},
        {"example.com.", "https://example.com", false},
        {"accounts.example.com", "https://example.com", false},
        {"", "https://example.com", false},
        {"example.com", "not an origin", false},
        {"example.com", "", false},
        {Json(), "https://example.com", false},
        {Json::array({"example.com"}), "https://example.com", false},
    };
    for (const auto& [site, origin, allowed] : cases) {
        EXPECT_EQ(exactSiteAllowsOrigin(site, origin), allowed) << site.dump() << " " << origin;
    }
}

}  // namespace
}  // namespace corvane
