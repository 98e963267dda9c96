/*
 * Checks how the lifecycle client's command line yields the descriptor its request is read from.
 * One test feeds single texts to the number parser, the other feeds whole argument lists to the
 * function that also checks their shape.
 */
#include <gtest/gtest.h>

#include "common/lifecycle_client_arguments.hpp"

namespace corvane {
namespace {

TEST(RequestDescriptor, ReadsSignedDecimalAboveTwoOnly) {
    struct Case {
        const char* text;
        std::optional<int> descriptor;
    };
    // Descriptors 0, 1 and 2 are the standard streams, so 3 is the lowest accepted. 2147483647 is
    // the largest int; one more must give no value instead of wrapping to a negative number.
    const Case cases[] = {
        {"3", 3},
        {"+5", 5},
        {"0005", 5},
        {"2147483647", 2147483647},
        {"2", std::nullopt},
        {"0", std::nullopt},
        {"-4", std::nullopt},
        {"-2147483648", std::nullopt},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5\n", std::nullopt},
        {"0x5", std::nullopt},
        {"5.0", std::nullopt},
        {"\xd9\xa5", std::nullopt},  // an Arabic-Indic five is not a decimal digit here
    };
    for (const Case& c : cases) EXPECT_EQ(parseRequestDescriptor(c.text), c.descriptor) << '"' << c.text << '"';
}

TEST(RequestDescriptor, TakesOnlyTheExactLifecycleClientVector) {
    using Arguments = std::vector<std::string>;
    EXPECT_EQ(lifecycleClientRequestDescriptor(Arguments{"--requester-lifecycle-client", "--request-fd", "+5"}), 5);
    // Each list breaks one thing: too few arguments, too many, swapped order, a joined option, or
    // a descriptor of 2.
    for (const Arguments& arguments : {
             Arguments{"--requester-lifecycle-client", "--request-fd"},
             Arguments{"--requester-lifecycle-client", "--request-fd", "3", "x"},
             Arguments{"--request-fd", "--requester-lifecycle-client", "3"},
             Arguments{"--requester-lifecycle-client", "--request-fd=3", "3"},
             Arguments{"--requester-lifecycle-client", "--request-fd", "2"},
         }) {
        EXPECT_EQ(lifecycleClientRequestDescriptor(arguments), std::nullopt) << ::testing::PrintToString(arguments);
    }
}

}  // namespace
}  // namespace corvane
