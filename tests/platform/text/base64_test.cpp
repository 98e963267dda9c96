#include <gtest/gtest.h>

#include "platform/text/base64.hpp"

namespace corvane {
namespace {

Bytes allByteValues() {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return all;
}

TEST(Base64, EncodersAndRoundTrips) {
    EXPECT_EQ(standardBase64Encode(Bytes{}), "");
    EXPECT_EQ(standardBase64Encode(bytesOf("A")), "QQ==");
    EXPECT_EQ(standardBase64Encode(bytesOf("AB")), "QUI=");
    EXPECT_EQ(standardBase64Encode(Bytes{0xfb, 0xff}), "+/8=");
    EXPECT_EQ(urlsafeBase64Encode(Bytes{0xfb, 0xff}), "-_8");
    const Bytes all = allByteValues();
    for (std::size_t length : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
        Bytes prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(standardBase64Decode(standardBase64Encode(prefix)), prefix) << length;
        EXPECT_EQ(urlsafeBase64Decode(urlsafeBase64Encode(prefix)), prefix) << length;
        EXPECT_EQ(urlsafeBase64Decode(standardBase64Encode(prefix)), prefix) << length;
    }
}

// The comparison holds for exactly the encoder's text: every other spelling, however close, fails.
TEST(Base64, TheComparisonHoldsForTheEncodersTextAlone) {
    const Bytes all = allByteValues();
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 254u, 255u, 256u}) {
        const Bytes prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string text = standardBase64Encode(prefix);
        EXPECT_TRUE(isStandardBase64Of(text, prefix)) << length;
        for (std::size_t at = 0; at < text.size(); ++at) {
            std::string changed = text;
            changed[at] = changed[at] == 'A' ? 'B' : 'A';
            EXPECT_FALSE(isStandardBase64Of(changed, prefix)) << length << " at " << at;
        }
        EXPECT_FALSE(isStandardBase64Of(text + "=", prefix)) << length;
        EXPECT_FALSE(isStandardBase64Of(text + "AAAA", prefix)) << length;
        if (!text.empty()) {
            EXPECT_FALSE(isStandardBase64Of(text.substr(0, text.size() - 1), prefix)) << length;
        }
    }
    EXPECT_FALSE(isStandardBase64Of("-_8", Bytes{0xfb, 0xff}));
    EXPECT_FALSE(isStandardBase64Of("+/8", Bytes{0xfb, 0xff}));
    EXPECT_FALSE(isStandardBase64Of(" +/8=", Bytes{0xfb, 0xff}));
}

// The strict decoder gives every value one spelling only.
TEST(Base64, TheStrictDecoderAcceptsOnlyTheCanonicalSpelling) {
    struct Case {
        const char* text;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"", Bytes{}},
        {"QQ==", bytesOf("A")},
        {"QUI=", bytesOf("AB")},
        {"+/8=", Bytes{0xfb, 0xff}},
        {"QR==", std::nullopt},   // unused bits of a two-pad group set
        {"QUJ=", std::nullopt},   // unused bits of a one-pad group set
        {"QQ", std::nullopt},     // padding missing
        {"QQ=", std::nullopt},
        {"QQ===", std::nullopt},
        {"-_8=", std::nullopt},   // URL-safe alphabet
        {" QQ==", std::nullopt},  // white space
        {"QQ==\n", std::nullopt},
        {"Q===", std::nullopt},   // three pads
        {"QQ==QQ==", std::nullopt},  // padding before the end
        {"Q=Q=", std::nullopt},
        {"QQ*=", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(standardBase64Decode(c.text), c.expected) << '"' << c.text << '"';
}

// The lenient decoder reads what other writers produce: both alphabets, with or without padding,
// white space around the text (the trimming form only), and unused bits as they come.
TEST(Base64, TheLenientDecoders) {
    const Bytes twoBytes{0xfb, 0xff};
    for (const char* form : {"-_8", "+/8", "+/8=", "-_8="}) {
        EXPECT_EQ(urlsafeBase64Decode(form), twoBytes) << form;
        EXPECT_EQ(eitherAlphabetBase64Decode(form), twoBytes) << form;
    }
    EXPECT_EQ(urlsafeBase64Decode("QR=="), bytesOf("A"));
    EXPECT_EQ(urlsafeBase64Decode("YQ=")->size(), 1u);  // partly padded input is completed
    EXPECT_EQ(urlsafeBase64Decode(" YQ\n"), Bytes{0x61});
    EXPECT_EQ(eitherAlphabetBase64Decode(" YQ\n"), std::nullopt);
    for (const char* five : {"abcde", "YQ===", "AAAAA"}) EXPECT_EQ(urlsafeBase64Decode(five), std::nullopt) << five;
    for (const char* bad : {"Y Q", "YQ=a", "Y*Q=", "=YQ="}) EXPECT_EQ(urlsafeBase64Decode(bad), std::nullopt) << bad;
    EXPECT_EQ(urlsafeBase64Decode(""), Bytes{});
}

}  // namespace
}  // namespace corvane
