#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/corvane_error.hpp"
#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

TEST(JsonReader, RefusesWhatCouldMeanTwoThings) {
    struct Case {
        const char* name;
        std::string text;
    };
    std::string deep(kJsonMaximumDepth + 1, '[');
    deep += std::string(kJsonMaximumDepth + 1, ']');
    const Case refused[] = {
        {"duplicate key", R"({"a":1,"a":2})"},
        {"nested duplicate key", R"({"x":{"a":1,"b":2,"a":3}})"},
        {"duplicate key of a container", R"({"a":{"b":1},"c":2,"a":[]})"},
        {"duplicate key, same value", R"({"a":1,"a":1})"},
        {"duplicate key spelt as an escape", R"({"a":1,"\u0061":2})"},
        {"duplicate key in an array's object", R"([{"a":1},{"a":1,"b":2,"a":1}])"},
        {"invalid UTF-8", std::string("\"\xff\"")},
        {"overlong UTF-8", std::string("\"\xc0\xaf\"")},
        {"lone surrogate escape", R"("\ud800")"},
        {"trailing bytes", R"({"a":1} x)"},
        {"comment", "{/*c*/}"},
        {"too deep", deep},
        {"empty", ""},
    };
    for (const Case& c : refused) EXPECT_FALSE(readJSON(c.text).has_value()) << c.name;
}

TEST(JsonReader, KeepsTypesApart) {
    auto value = readJSON(R"({"i":7,"f":7.0,"b":true,"big":18446744073709551615,"s":"7","d":[1,2]})");
    ASSERT_TRUE(value);
    EXPECT_TRUE((*value)["i"].is_number_integer());
    EXPECT_TRUE((*value)["f"].is_number_float());
    EXPECT_TRUE((*value)["b"].is_boolean());
    EXPECT_TRUE((*value)["big"].is_number_unsigned());
    EXPECT_TRUE((*value)["s"].is_string());
    for (const char* text : {R"({"a":{"a":1},"b":{"a":{"a":[{"a":1},{"a":2}]}}})", "{}", R"([{},{"":1}])"}) {
        EXPECT_TRUE(readJSON(text).has_value()) << text;
    }
    std::string nested(kJsonMaximumDepth - 1, '[');
    nested += std::string(kJsonMaximumDepth - 1, ']');
    EXPECT_TRUE(readJSON(nested).has_value());
}

TEST(JsonWriter, SharedCanonicalVectors) {
    std::string path = std::string(CORVANE_TEST_DATA_DIR) + "/vectors/canonical_json.json";
    auto file = readJSON(testing::readTextFile(path));
    ASSERT_TRUE(file) << path;
    int checked = 0;
    for (const Json& vector : (*file)["vectors"]) {
        auto input = readJSON(vector["input"].get<std::string>());
        ASSERT_TRUE(input) << vector["name"];
        EXPECT_EQ(writeJSON(*input), vector["canonical"].get<std::string>()) << vector["name"];
        ++checked;
    }
    EXPECT_GT(checked, 5);
}

TEST(JsonWriter, SlashEscapingTwinDiffersOnlyInSlashes) {
    Json value = {{"url", "https://a/b"}, {"n", 1}};
    EXPECT_EQ(writeJSON(value), R"({"n":1,"url":"https://a/b"})");
    EXPECT_EQ(writeJSON(value, {.escapeSlashes = true}), R"({"n":1,"url":"https:\/\/a\/b"})");
}

TEST(JsonWriter, ThrowsForWhatJsonCannotHold) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(writeJSON(Json{{"x", bad}}), CorvaneError);
    }
    EXPECT_THROW(writeJSON(Json(std::string("\xff"))), CorvaneError);
    EXPECT_THROW(writeJSON(Json::binary({1, 2})), CorvaneError);
}

TEST(JsonWriter, NumbersAtTheEdges) {
    EXPECT_EQ(writeJSON(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(writeJSON(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(writeJSON(Json(9223372036854775808.0)), "9223372036854776000");
    EXPECT_EQ(writeJSON(Json(-9223372036854775808.0)), "-9223372036854775808");
    EXPECT_EQ(writeJSON(Json(5e-324)), "5e-324");
}

}  // namespace
}  // namespace corvane
