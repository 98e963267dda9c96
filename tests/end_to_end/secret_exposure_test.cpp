#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/text/base64.hpp"
#include "tests/support/end_to_end_machine.hpp"

namespace corvane {
namespace {

// The search after every end-to-end case finds a secret in each form a log line or a request could
// carry it in, names the file, place and form, and finds nothing in text that carries it sealed.
TEST(SecretExposures, EveryCarriedFormIsFoundAndASealedOneIsNot) {
    const std::string secret = "pa\"ss/wörd";
    const Bytes bytes = bytesOf(secret);
    const struct {
        std::string form;
        std::string text;
    } cases[] = {
        {"as is", "login filled with " + secret + "\n"},
        {"JSON-escaped", R"({"value":"pa\"ss/wörd"})"},
        {"base64", "{\"env\":\"" + standardBase64Encode(bytes) + "\"}"},
        {"base64url", "proof=" + urlsafeBase64Encode(bytes)},
        {"hexadecimal", "bytes " + hexEncode(bytes)},
        {"", R"({"ciphertext":"q2Xv0c1mY3QeXq0PZ2kR4w","nonce":"Zm9vYmFyYmF6cXV4"})"},
    };
    testing::TemporaryDirectory directory;
    const std::string path = directory.file("captured");
    for (const auto& c : cases) {
        testing::writeTextFile(path, c.text);
        const std::vector<std::string> found = testing::secretExposures({"another secret", secret}, {path});
        if (c.form.empty()) {
            EXPECT_TRUE(found.empty()) << c.text;
            continue;
        }
        // Unpadded base64url is a prefix of the padded base64 of the same bytes, so a form may show
        // twice; the one written is always named.
        ASSERT_FALSE(found.empty()) << c.form;
        EXPECT_TRUE(found[0].starts_with(path + ": ")) << found[0];
        EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                                [&](const std::string& place) { return place.ends_with(" (" + c.form + ")"); }))
            << c.form;
    }
}

}  // namespace
}  // namespace corvane
