#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/text/unicode_text.hpp"

namespace corvane::text {
namespace {

// Output of `length` bytes with the secret at every `every`-th place, and what redaction makes of it.
struct Output {
    std::string text;
    std::string redacted;
};

Output outputWith(const std::string& secret, std::size_t length, std::size_t every) {
    Output output;
    for (std::size_t line = 0; output.text.size() < length; ++line) {
        const std::string plain = "line " + std::to_string(line) + " of the job's output\n";
        const bool holds = line % every == 0;
        output.text += plain + (holds ? secret + "\n" : "");
        output.redacted += plain + (holds ? "[R]\n" : "");
    }
    return output;
}

// The search keeps its arrays between calls and lends them to one search at a time: searches one
// after another, long then short (a short text searched in arrays a long one filled) and at once
// from several threads each get the answer for their own text and secret.
TEST(KeptSearchArrays, EachSearchGetsTheAnswerForItsOwnText) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 6;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([k, &wrong] {
            const std::string secret = "secret-of-job-" + std::to_string(k);
            const Output longOutput = outputWith(secret, 16 * 1024 + 100 * static_cast<std::size_t>(k), 3);
            const Output shortOutput = outputWith(secret, 300, 1000);
            const Output none = outputWith("not-searched", 2000, 2);
            for (int round = 0; round < kRounds; ++round) {
                wrong[k] += replacingCanonicalOccurrences(longOutput.text, {secret}, "[R]") != longOutput.redacted;
                wrong[k] += replacingCanonicalOccurrences(shortOutput.text, {secret}, "[R]") != shortOutput.redacted;
                wrong[k] += replacingCanonicalOccurrences(none.text, {secret}, "[R]") != none.text;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int k = 0; k < kThreads; ++k) EXPECT_EQ(wrong[k], 0) << "thread " << k;
}

}  // namespace
}  // namespace corvane::text
