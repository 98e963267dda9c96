#include <gtest/gtest.h>

#include "actuator/browser_channel/destination_binding.hpp"

namespace corvane {
namespace {

// A top-level login form on example.com, as the worker reports it.
Json loginForm() {
    return Json{{"browser_channel_id", "chan-1"},
                {"form_session_id", "form-1"},
                {"tab_id", 7},
                {"window_id", 2},
                {"frame_id", 0},
                {"top_level_origin", "https://example.com"},
                {"frame_origin", "https://example.com"},
                {"page_url", "https://example.com/login?next=%2Fhome"},
                {"frame_url", "https://example.com/login?next=%2Fhome"},
                {"field_summary", {{"loginCandidateAvailable", true}, {"eligibleActions", {"login", "change_password"}}}}};
}

Json with(Json object, const char* key, const Json& value) {
    object[key] = value;
    return object;
}

Json without(Json object, const char* key) {
    object.erase(key);
    return object;
}

TEST(BrowserDestination, CanonicalURLs) {
    const std::pair<Json, const char*> rows[] = {
        {"HTTPS://Example.COM", "https://example.com/"},
        {"  https://example.com/a?b=1#frag \n", "https://example.com/a?b=1"},
        {"https://example.com:443/", "https://example.com:443/"},
        {"http://example.com:8080/x", "http://example.com:8080/x"},
        {"https://example.com/?", "https://example.com/?"},
        {"https://user:secret@example.com/a", "https://example.com/a"},
        {"https://example.com/a%2Fb%20c?q=%41%2f", "https://example.com/a/b c?q=A/"},
        {"https://example.com/Caf%C3%A9", "https://example.com/Caf\xC3\xA9"},
        {"https://[::1]:9222/json", "https://[::1]:9222/json"},
        // Escapes that do not decode to text, hosts with escapes, and text that is no URL.
        {"https://example.com/%FF", ""},
        {"https://example.com/?q=%C3", ""},
        {"https://ex%41mple.com/", ""},
        {"example.com/login", ""},
        {"example.com:443", ""},
        {"about:blank", ""},
        {"file:///etc/hosts", ""},
        {"https://exa mple.com/", ""},
        {"", ""},
        {nullptr, ""},
        {42, ""},
        {Json::array({"https://example.com/"}), ""},
    };
    for (const auto& [value, expected] : rows) EXPECT_EQ(requesterBrowserCanonicalURL(value), expected) << value.dump();
}

TEST(BrowserDestination, HintExclusions) {
    const Json form = loginForm();
    const Json subframe = with(with(with(form, "frame_id", 4), "frame_url", "https://example.com/embedded/sign-in"),
                               "frame_origin", "https://example.com");
    struct Row {
        const char* label;
        Json observation;
        Json hint;
        bool requiresLoginCandidate;
        const char* action;
        std::optional<std::string> exclusion;
    };
    const Row rows[] = {
        {"empty hint", form, Json::object(), false, "", "hint_no_site_intent"},
        {"hint not an object", form, Json("https://example.com"), false, "", "hint_no_site_intent"},
        {"origin only", form, {{"origin", "https://EXAMPLE.com:443"}}, false, "", std::nullopt},
        {"other origin", form, {{"origin", "https://example.org"}}, false, "", "hint_origin_mismatch"},
        {"origin with explicit other port", form, {{"origin", "https://example.com:8443"}}, false, "",
         "hint_origin_mismatch"},
        {"origin against no usable address", without(without(form, "top_level_origin"), "page_url"),
         {{"origin", "https://example.com"}}, false, "", "hint_origin_mismatch"},
        {"origin from page url", with(form, "top_level_origin", "n/a"), {{"origin", "https://example.com"}}, false,
         "", std::nullopt},
        {"tab only", form, {{"tab_id", 7}}, false, "", std::nullopt},
        {"tab only against no tab", without(form, "tab_id"), {{"tab_id", 7}}, false, "", "hint_frame_ids_mismatch"},
        {"tab as text is not given", form, {{"tab_id", "8"}}, false, "", "hint_no_site_intent"},
        {"other window", form, {{"tab_id", 7}, {"window_id", 3}}, false, "", "hint_frame_ids_mismatch"},
        {"other frame", form, {{"frame_id", 1}}, false, "", "hint_frame_ids_mismatch"},
        {"same form", form, {{"form_fingerprint", " form-1 "}}, false, "", std::nullopt},
        {"other form", form, {{"form_fingerprint", "form-2"}}, false, "", "hint_form_mismatch"},
        {"other channel", form, {{"browser_channel_id", "chan-2"}, {"tab_id", 7}}, false, "", "hint_channel_mismatch"},
        {"same channel alone names no site", form, {{"browser_channel_id", "chan-1"}}, false, "", "hint_no_site_intent"},
        // current_url is held against the origin and against the frame's address.
        {"same url, escapes decoded", form, {{"current_url", "https://Example.com/login?next=/home#x"}}, false, "",
         std::nullopt},
        {"other path", form, {{"current_url", "https://example.com/signup"}}, false, "", "hint_url_mismatch"},
        {"explicit default port is another url", form, {{"current_url", "https://example.com:443/login?next=/home"}},
         false, "", "hint_url_mismatch"},
        {"other site url", form, {{"current_url", "https://example.org/login"}}, false, "", "hint_origin_mismatch"},
        {"page url of a subframe", subframe, {{"current_url", "https://example.com/login?next=/home"}}, false, "",
         "hint_url_mismatch"},
        {"frame url of a subframe", subframe, {{"current_url", "https://example.com/embedded/sign-in"}}, false, "",
         std::nullopt},
        {"unusable url with an origin", form, {{"current_url", "not a url"}, {"origin", "https://example.com"}}, false,
         "", std::nullopt},
        // Actions the form offers, and the login candidate.
        {"eligible login", form, {{"tab_id", 7}}, false, "login", std::nullopt},
        {"create password not offered", form, {{"tab_id", 7}}, false, "create_password", "hint_action_not_eligible"},
        {"action checked first", form, {{"tab_id", 8}}, false, "generate_password", "hint_action_not_eligible"},
        {"unknown action not checked", form, {{"tab_id", 7}}, false, "capture_secret", std::nullopt},
        {"no names in eligible actions", with(form, "field_summary", {{"eligibleActions", {1, nullptr}}}),
         {{"tab_id", 7}}, false, "create_password", std::nullopt},
        {"empty eligible actions", with(form, "field_summary", {{"eligibleActions", Json::array()}}), {{"tab_id", 7}},
         false, "generate_password", std::nullopt},
        {"login candidate", form, {{"tab_id", 7}}, true, "", std::nullopt},
        {"no login candidate", with(form, "field_summary", {{"loginCandidateAvailable", false}}), {{"tab_id", 7}}, true,
         "", "hint_no_login_candidate"},
        {"candidate as text", with(form, "field_summary", {{"loginCandidateAvailable", "true"}}), {{"tab_id", 7}}, true,
         "", "hint_no_login_candidate"},
        {"summary not an object", with(form, "field_summary", true), {{"tab_id", 7}}, true, "",
         "hint_no_login_candidate"},
        {"candidate ignored when not required", without(form, "field_summary"), {{"tab_id", 7}}, false, "",
         std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(requesterBrowserHintExclusion(row.observation, row.hint, row.requiresLoginCandidate, row.action),
                  row.exclusion)
            << row.label;
    }
}

TEST(BrowserDestination, PrimaryExclusionSpeaksForTheCaller) {
    const Json originOnly{{"origin", "https://example.com"}};
    const Json targeted{{"tab_id", 7}};
    const Json fingerprint{{"form_fingerprint", "f"}};
    const Json untargeted{{"window_id", 2}};
    using Set = std::set<std::string>;
    struct Row {
        Set exclusions;
        Json hint;
        std::string primary;
    };
    const Row rows[] = {
        {{"hint_url_mismatch"}, originOnly, ""},
        {{"hint_url_mismatch"}, targeted, "hint_url_mismatch"},
        {{"hint_origin_mismatch", "hint_url_mismatch"}, targeted, "hint_url_mismatch"},
        {{"hint_origin_mismatch", "hint_no_login_candidate"}, originOnly, "hint_no_login_candidate"},
        {{"hint_origin_mismatch", "hint_no_login_candidate", "hint_url_mismatch"}, fingerprint,
         "hint_no_login_candidate"},
        {{"hint_no_login_candidate"}, untargeted, ""},
        {{"hint_origin_mismatch"}, fingerprint, "hint_origin_mismatch"},
        {{"hint_form_mismatch", "hint_channel_mismatch", "destination_fields_incomplete"}, targeted, ""},
        {{}, targeted, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(requesterBrowserPrimaryExclusion(row.exclusions, row.hint), row.primary);
    EXPECT_FALSE(requesterBrowserExclusionSpeaksForCaller("hint_form_mismatch", targeted));
    EXPECT_TRUE(requesterBrowserExclusionSpeaksForCaller("hint_no_login_candidate", originOnly));
    EXPECT_FALSE(requesterBrowserExclusionSpeaksForCaller("hint_origin_mismatch", originOnly));
}

TEST(BrowserDestination, SignedDestinationCopiesTheNineBindingFields) {
    Json form = with(loginForm(), "form_session_id", " form-1 ");
    std::optional<Json> destination = requesterBrowserSignedDestination(form);
    ASSERT_TRUE(destination);
    Json expected = without(form, "field_summary");
    expected["target_kind"] = "browser_profile";
    EXPECT_EQ(*destination, expected) << "values are copied unchanged, frame id 0 included";

    const std::pair<const char*, Json> refused[] = {
        {"blank form session", with(form, "form_session_id", "  ")},
        {"null form session", with(form, "form_session_id", nullptr)},
        {"missing window", without(form, "window_id")},
        {"blank channel", with(form, "browser_channel_id", "\n")},
        {"not an object", Json::array()},
    };
    for (const auto& [label, observation] : refused) EXPECT_FALSE(requesterBrowserSignedDestination(observation)) << label;
}

TEST(BrowserDestination, BindingDisagreementsInFieldOrder) {
    Json destination = *requesterBrowserSignedDestination(loginForm());
    Json observed = without(loginForm(), "field_summary");
    EXPECT_TRUE(requesterBrowserDestinationBindingDisagreements(observed, destination).empty());

    observed["frame_id"] = "0";
    observed["tab_id"] = 8;
    observed.erase("window_id");
    EXPECT_EQ(requesterBrowserDestinationBindingDisagreements(observed, destination),
              (std::vector<std::string>{"frame_id", "tab_id", "window_id"}));

    Json nulls{{"page_url", nullptr}};
    std::vector<std::string> disagreements = requesterBrowserDestinationBindingDisagreements(nulls, nulls);
    EXPECT_EQ(std::count(disagreements.begin(), disagreements.end(), "page_url"), 0) << "null on both sides agrees";
    EXPECT_EQ(disagreements.size(), 8u) << "fields missing on both sides disagree";

    Json unwritable{{"frame_url", std::string("\xFF")}};
    disagreements = requesterBrowserDestinationBindingDisagreements(unwritable, unwritable);
    EXPECT_EQ(std::count(disagreements.begin(), disagreements.end(), "frame_url"), 1) << "unwritable values never agree";
}

}  // namespace
}  // namespace corvane
