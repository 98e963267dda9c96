#include <gtest/gtest.h>

#include "actuator/exact_use/ledgers.hpp"

namespace corvane {
namespace {

// Until the payload comparisons exist, every payload is refused, whatever the binding says.
TEST(ExactUsePayloadMatcher, RefusesEveryPayload) {
    Json payload = {{"command", "x"}};
    EXPECT_FALSE(exactUsePayloadMatchesRequest(Json{{"path", "/v1/vault/secret-actions/run-bundles"}, {"body", "text"}}, payload));
    EXPECT_FALSE(exactUsePayloadMatchesRequest(Json{{"path", "/v1/x"}}, payload));
    EXPECT_FALSE(exactUsePayloadMatchesRequest(Json{{"path", "/v1/vault/secret-actions/run-bundles"}, {"body", Json::object()}}, payload));
    EXPECT_FALSE(exactUsePayloadMatchesRequest(Json{{"path", "/v1/vault/secret-actions/browser-password"}, {"body", Json::object()}}, payload));
    EXPECT_FALSE(exactUsePayloadMatchesRequest(Json::array(), payload));
}

}  // namespace
}  // namespace corvane
