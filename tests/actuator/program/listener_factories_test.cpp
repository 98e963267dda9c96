/*
 * Takes connection objects straight from requesterListenerFactories, with no socket, and checks
 * how they are tied to the browser channel registry. One test registers a channel with two fitting
 * forms and tells from the reply that a browser action reached the checkpoint; the other registers
 * a worker's actuator and expects shutdown to remove it. The registry is shared by the whole
 * process, so a channel that stayed in it could change the result of another test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "actuator/browser_channel/browser_actuator.hpp"
#include "actuator/browser_channel/browser_stages.hpp"
#include "actuator/browser_channel/channel_registry.hpp"
#include "actuator/browser_channel/core_authority.hpp"
#include "actuator/program/listener_factories.hpp"
#include "tests/support/browser_action_kit.hpp"
#include "tests/support/browser_admission_kit.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

// A channel whose worker reported the sample form in two tabs.
class TwoTabsChannel final : public RequesterBrowserChannel {
public:
    // The two contexts differ in tab and form session alone. Both fit the same destination, so
    // nothing speaks for one over the other.
    std::vector<Json> browserContextsSnapshot() const override {
        Json first = testing::contextUpsertFor(testing::sampleDestination());
        Json second = first;
        second["tab_id"] = 42;
        second["form_session_id"] = "form-8";
        return {first, second};
    }
};

// Compares addresses, so it finds this very object and not another channel with equal contents.
bool registered(const void* channel) {
    for (const auto& live : RequesterBrowserChannelRegistry::shared().live()) {
        if (live.get() == channel) return true;
    }
    return false;
}

TEST(ListenerFactories, AControllersAuthorityRoutesBrowserActionsThroughTheCheckpoint) {
    testing::TemporaryHome home;
    auto channel = std::make_shared<TwoTabsChannel>();
    RequesterBrowserChannelRegistry::shared().registerChannel(channel);
    const RequesterControllerConnectionObjects objects =
        requesterListenerFactories().controller(home.path() + "/actuator.json", PeerIdentity{.pid = 1});
    // static_pointer_cast does not check the type, so the factory must really have put a
    // RequesterCoreAuthority there.
    auto authority = std::static_pointer_cast<RequesterCoreAuthority>(objects.coreAuthority);
    Json answer;
    // The callback writes to a local variable that is read right after the call, so the reply must
    // come before submitMCPRequest returns. Otherwise answer stays null and the comparison fails.
    authority->submitMCPRequest(
        Json{{"method", "POST"}, {"path", "/v1/vault/secret-actions/browser-password"}, {"query", Json::object()},
             {"payload", {{"action", "login"}, {"browser_context", {{"top_level_origin", "https://login.example.test"}}}}},
             {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}},
        [&](const Json& reply) { answer = reply; });
    RequesterBrowserChannelRegistry::shared().unregisterChannel(channel.get());
    // Only the checkpoint tells two fitting forms apart from no browser at all.
    EXPECT_EQ(answer, requesterBrowserStageReply("destination_ambiguous"));
}

TEST(ListenerFactories, AWorkersServiceIsShutDownWithItsConnection) {
    testing::TemporaryHome home;
    const RequesterBrowserExtensionAdmission admission = testing::normalChromeAdmission();
    // The gate repeats the same admission whenever it is asked, so the worker counts as admitted
    // throughout the test.
    const RequesterBrowserWorkerConnectionObjects objects = requesterListenerFactories().browserWorker(
        home.path() + "/actuator.json", PeerIdentity{.pid = 1}, admission,
        std::make_shared<RequesterBrowserExtensionAdmissionGate>([admission] {
            return std::optional<RequesterBrowserExtensionAdmission>(admission);
        }));
    auto actuator = std::static_pointer_cast<CorvaneBrowserActuator>(objects.browserActuator);
    RequesterBrowserChannelRegistry::shared().registerChannel(actuator);
    // Without this check, an actuator that had never been registered would pass the last line too.
    ASSERT_TRUE(registered(actuator.get()));
    objects.shutdown();
    EXPECT_FALSE(registered(actuator.get()));
}

}  // namespace
}  // namespace corvane
