#include <gtest/gtest.h>

#include <string>

#include "actuator/core_channel/route_allow_list.hpp"

namespace corvane {
namespace {

struct Route {
    const char* capability;
    const char* method;
    std::string path;
    bool allowed;
};

TEST(RouteAllowList, CapabilityTable) {
    const Route routes[] = {
        // Methods are compared exactly; the core request upper-cases first.
        {"mcp", "get", "/v1/services", false},
        {"mcp", "GET", "/v1/services", true},
        {"mcp", "PUT", "/v1/services", false},
        {"mcp", "GET", "/v2/services", false},
        // Fixed and patterned tool routes.
        {"mcp", "GET", "/v1/tools/search", true},
        {"mcp", "GET", "/v1/tools/tool-1.2", true},
        {"mcp", "POST", "/v1/tools/tool-1.2", false},
        {"mcp", "POST", "/v1/tools/search", false},
        // Protected items: the collection and one item.
        {"mcp", "GET", "/v1/vault/protected-items", true},
        {"mcp", "POST", "/v1/vault/protected-items", true},
        {"mcp", "GET", "/v1/vault/protected-items/item_1", true},
        {"mcp", "PATCH", "/v1/vault/protected-items/item_1", true},
        {"mcp", "DELETE", "/v1/vault/protected-items/item_1", false},
        {"mcp", "POST", "/v1/vault/protected-items/item_1/inject", true},
        {"mcp", "POST", "/v1/vault/protected-items/item_1/trash", true},
        {"mcp", "POST", "/v1/vault/records/r1/read", true},
        // An empty segment is no route: a trailing "/", a doubled one, and above all a wait whose
        // request id is missing, which would otherwise read as the request named "wait".
        {"mcp", "GET", "/v1/tasks/t1/", false},
        {"mcp", "GET", "/v1//tasks//t1", false},
        {"mcp", "GET", "/v1/requests//wait", false},
        {"mcp", "GET", "/v1/tools/", false},
        {"mcp", "GET", "/v1/requests/r1/wait", true},
        // Dot segments: never a name, whatever rule would otherwise let them through.
        {"mcp", "GET", "/v1/requests/./wait", false},
        {"mcp", "GET", "/v1/requests/../wait", false},
        {"mcp", "GET", "/v1/tasks/...", false},
        {"mcp", "GET", "/v1/tasks/v1.2", true},
        {"browser", "GET", "/v1/machine-seed/browser-../x", false},
        // "?" anywhere, and characters no identifier holds.
        {"mcp", "GET", "/v1/tasks/t1?x=1", false},
        {"browser", "POST", "/v1/machine-seed/browser-hello?x", false},
        {"mcp", "GET", "/v1/tasks/t%2F1", false},
        {"mcp", "GET", "/v1/tasks/t#1", false},
        {"mcp", "GET", "/v1/tasks/t 1", false},
        // Letters and numbers of any script.
        {"mcp", "GET", "/v1/tasks/задача-٣", true},
        {"mcp", "GET", "/v1/tasks/任务७", true},
        {"mcp", "GET", "/v1/tasks/t\xC3", false},
        // Browser, pairing.
        {"browser", "DELETE", "/v1/machine-seed/browser-contexts/1", true},
        {"browser", "GET", "/v1/machine-seed/browsers", false},
        {"pairing", "POST", "/v1/machine-seed/requester-apps/connect", true},
        {"pairing", "GET", "/v1/machine-seed/requester-apps/connect", false},
        // Delivery jobs.
        {"codex_browser_actuator", "GET", "/v1/machine-seed/delivery-jobs/codex-browser/next", true},
        {"codex_browser_actuator", "POST", "/v1/machine-seed/delivery-jobs/job-1/ack", true},
        {"codex_browser_actuator", "POST", "/v1/machine-seed/delivery-jobs/job-1/writeback", true},
        {"native_action_actuator", "POST", "/v1/machine-seed/delivery-jobs/job-1/writeback", false},
        {"native_action_actuator", "POST", "/v1/machine-seed/delivery-jobs/job-1/ack", true},
        {"native_action_actuator", "GET", "/v1/machine-seed/delivery-jobs/native-action/next", true},
        {"native_action_actuator", "GET", "/v1/machine-seed/delivery-jobs/codex-browser/next", false},
        {"native_action_actuator", "POST", "/v1/machine-seed/delivery-jobs/job-1/ack/", false},
        {"native_action_actuator", "POST", "/v1/machine-seed/delivery-jobs/job.1/ack", false},
        {"native_action_actuator", "POST", "/v1/machine-seed/delivery-jobs//ack", false},
        {"native_action_actuator", "POST", "/v1/machine-seed/delivery-jobs/работа_٣/ack", true},
        {"unknown", "GET", "/v1/services", false},
        {"", "GET", "/v1/services", false},
    };
    for (const Route& route : routes) {
        EXPECT_EQ(requesterRuntimeCapabilityAllows(route.capability, route.method, route.path), route.allowed)
            << route.capability << " " << route.method << " " << route.path;
    }
}

TEST(RouteAllowList, IdentifierRule) {
    EXPECT_TRUE(validIdentifier("a"));
    EXPECT_TRUE(validIdentifier("v1.2_x-y"));
    EXPECT_TRUE(validIdentifier("Ⅻ"));  // a number with a numeric value, not a digit
    EXPECT_FALSE(validIdentifier(""));
    EXPECT_FALSE(validIdentifier("."));
    EXPECT_FALSE(validIdentifier(".."));
    EXPECT_FALSE(validIdentifier("a/b"));
    EXPECT_FALSE(validIdentifier("a%20b"));
    EXPECT_FALSE(validIdentifier("a~b"));
}

}  // namespace
}  // namespace corvane
