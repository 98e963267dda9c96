/*
 * Exercises readJSON and writeJSON at the edges of the format. The reader tests feed tables of
 * text and expect either an empty optional, which is how a refusal shows, or a value of an exact
 * type. The writer tests compare output byte for byte, or expect CorvaneError for a value that
 * JSON has no form for. The shared vectors join the two: text is read, then written back in
 * canonical form.
 */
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
    // Opens and closes one bracket more than the limit. The brackets balance, so depth is the only
    // reason to refuse this text.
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
    // A key counts as duplicate only within one object: here "a" recurs in nested and sibling
    // objects and is accepted. The empty string is a valid key.
    for (const char* text : {R"({"a":{"a":1},"b":{"a":{"a":[{"a":1},{"a":2}]}}})", "{}", R"([{},{"":1}])"}) {
        EXPECT_TRUE(readJSON(text).has_value()) << text;
    }
    std::string nested(kJsonMaximumDepth - 1, '[');
    nested += std::string(kJsonMaximumDepth - 1, ']');
    EXPECT_TRUE(readJSON(nested).has_value());
}

// The grammar's edges, each read as RFC 8259 reads it: refused, or accepted as the value given.
TEST(JsonReader, ReadsTheGrammarsEdgesExactly) {
    // Entries with a NUL inside pass their length, because a std::string built from a plain
    // literal stops at the first NUL: "1\x00" would shrink to "1", which is valid JSON.
    const std::string refused[] = {
        "[01]", "-", "1.", ".5", "+1", "1e", "1e+", "-01", "[1,]", "{,}", R"({"a":1,})", R"({"a" 1})",
        "tru", "nul", "True", "[1 2]", "\"a", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"",
        std::string("\"\x01\""), std::string("\"\x7f\x00\"", 4), std::string("\"\xed\xa0\x80\""),
        std::string("\"\xf4\x90\x80\x80\""), std::string("\"\xe0\x9f\xbf\""), std::string("\"\xf0\x8f\xbf\xbf\""),
        std::string("\"\xc3\""), R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", "1e400", "-1e400",
        std::string("\xef\xbb{}"), std::string("\xef\xbb\xbf"), std::string("1\x00", 2), std::string("{\"a\":1}\x00{\"a\":2}", 16), "\v1", "\f1",
    };
    for (const std::string& text : refused) EXPECT_FALSE(readJSON(text).has_value()) << text;

    struct Accepted {
        std::string text;
        Json value;
    };
    // Integers that fit neither 64-bit type become doubles: -9223372036854775809 is one below the
    // signed minimum, 18446744073709551616 one above the unsigned maximum. Underflow is accepted
    // as zero (1e-400), while overflow (1e400) is refused above.
    const Accepted accepted[] = {
        {std::string("\xef\xbb\xbf{}"), Json::object()},
        {" \t\r\n[ 1 , 2 ]\n", Json::array({1, 2})},
        {"-0", Json(std::int64_t{0})},
        {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Json(-9223372036854775809.0)},
        {"18446744073709551616", Json(18446744073709551616.0)},
        {"1E2", Json(100.0)},
        {"1e-400", Json(0.0)},
        {"0.5e+1", Json(5.0)},
        {R"("\"\\\/\b\f\n\r\t")", Json("\"\\/\b\f\n\r\t")},
        {R"("\u00e9\u20AC\ud83d\ude00\u0000")", Json(std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x00", 10))},
        {std::string("\"\xf4\x8f\xbf\xbf\x7f\""), Json(std::string("\xf4\x8f\xbf\xbf\x7f"))},
        {R"({"":{"a":[true,false,null]}})", Json{{"", {{"a", Json::array({true, false, nullptr})}}}}},
    };
    for (const Accepted& c : accepted) {
        const std::optional<Json> value = readJSON(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(*value, c.value) << c.text;
        // Json's equality compares numbers across types, so 100 equals 100.0; only the type check
        // catches an integer read as a float.
        EXPECT_EQ(value->type(), c.value.type()) << c.text;
    }
    EXPECT_TRUE(readJSON("-0")->is_number_integer());
    EXPECT_TRUE(readJSON("7")->is_number_unsigned());
    EXPECT_TRUE(readJSON("-7")->is_number_integer());
    // -0.0 compares equal to 0.0, so the sign bit has to be looked at directly.
    EXPECT_TRUE(std::signbit(readJSON("-0.0")->get<double>()));
}

TEST(JsonWriter, SharedCanonicalVectors) {
    std::string path = std::string(CORVANE_TEST_DATA_DIR) + "/vectors/canonical_json.json";
    auto file = readJSON(testing::readTextFile(path));
    ASSERT_TRUE(file) << path;
    // Without this count, an empty or absent "vectors" list would run the loop zero times and
    // pass.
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
    // Keys come out sorted: "n" precedes "url" although it was added second.
    EXPECT_EQ(writeJSON(value), R"({"n":1,"url":"https://a/b"})");
    EXPECT_EQ(writeJSON(value, {.escapeSlashes = true}), R"({"n":1,"url":"https:\/\/a\/b"})");
}

TEST(JsonWriter, ThrowsForWhatJsonCannotHold) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        // The bad number sits inside an object, so the refusal must reach nested values too.
        EXPECT_THROW(writeJSON(Json{{"x", bad}}), CorvaneError);
    }
    EXPECT_THROW(writeJSON(Json(std::string("\xff"))), CorvaneError);
    EXPECT_THROW(writeJSON(Json::binary({1, 2})), CorvaneError);
}

TEST(JsonWriter, NumbersAtTheEdges) {
    EXPECT_EQ(writeJSON(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(writeJSON(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    // This double and the next have the same magnitude but different digits. 2^63 is one past the
    // signed 64-bit maximum and gets its shortest round-trip digits padded with zeros; -2^63 is
    // exactly the signed minimum and is written in full.
    EXPECT_EQ(writeJSON(Json(9223372036854775808.0)), "9223372036854776000");
    EXPECT_EQ(writeJSON(Json(-9223372036854775808.0)), "-9223372036854775808");
    EXPECT_EQ(writeJSON(Json(5e-324)), "5e-324");
}

}  // namespace
}  // namespace corvane
