/*
 * Checks what an admitted browser yields and how that admission is held to at the moment of use.
 * One record produces a full authorization scope, a smaller stable scope, and a binding that adds
 * the browser process and a digest. The requirement and the gate each take a callback that repeats
 * the admission, and the tests steer them by changing what that callback returns or by making it
 * throw. Both answer a failed check with a refusal instead of passing the exception on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "actuator/foundation/record_utilities.hpp"
#include "actuator/runtime/extension_admission.hpp"
#include "tests/support/browser_admission_kit.hpp"

namespace corvane {
namespace {

using testing::normalChromeAdmission;

// Turns the normal admission into a controller's one, with both explicit directories set. Tests
// that need one directory fewer reset it on their own copy.
RequesterBrowserExtensionAdmission controller() {
    RequesterBrowserExtensionAdmission admission = normalChromeAdmission();
    admission.browserIdentifier = "com.google.Chrome.forTesting";
    admission.browserTeamIdentifier = "controller-profile-pinned";
    admission.authorityKind = "controller";
    admission.explicitUserDataDirectory = "/home/u/.local/share/Corvane/DevTools Chrome Profile";
    admission.explicitProfileDirectory = "Default";
    return admission;
}

TEST(BrowserAdmission, ScopeKeyCounts) {
    RequesterBrowserExtensionAdmission normal = normalChromeAdmission();
    Json scope = normal.authorizationScope();
    EXPECT_EQ(scope.size(), 10u);  // explicit directories left out of a normal browser's scope
    EXPECT_FALSE(scope.contains("explicit_user_data_directory"));
    EXPECT_EQ(scope["extension_root"], normal.extensionRoot);
    // Half of the ten scope members remain in the stable scope. The comparison is against the
    // whole object, so an added member fails it as surely as a missing one.
    EXPECT_EQ(normal.stableApprovalScope(), (Json{{"authority_kind", "normal_chrome"},
                                                  {"browser_identifier", "com.google.Chrome"},
                                                  {"browser_team_identifier", "EQHXZ8M8AV"},
                                                  {"extension_id", normal.extensionID},
                                                  {"extension_root", normal.extensionRoot}}));

    RequesterBrowserExtensionAdmission both = controller();
    // The two explicit directories raise the full scope from 10 to 12. The stable scope has the 5
    // identity keys plus the 4 that only a controller gets, which makes 9.
    EXPECT_EQ(both.authorizationScope().size(), 12u);
    EXPECT_EQ(both.stableApprovalScope().size(), 9u);
    EXPECT_EQ(both.stableApprovalScope()["explicit_profile_directory"], "Default");

    RequesterBrowserExtensionAdmission one = controller();
    // An unset directory is left out of both scopes and not written as null, so each count drops
    // by one: 12 to 11 and 9 to 8.
    one.explicitProfileDirectory.reset();
    EXPECT_EQ(one.authorizationScope().size(), 11u);
    EXPECT_EQ(one.stableApprovalScope().size(), 8u);

    Json withoutKind = both.authorizationScope();
    withoutKind.erase("authority_kind");
    // Of the 5 identity keys authority_kind is gone, which leaves 4. The controller's keys are
    // still in the input but are not taken over, because nothing now says that the scope is a
    // controller's.
    EXPECT_EQ(RequesterBrowserExtensionAdmission::stableScope(withoutKind).size(), 4u);  // identity keys present
    EXPECT_EQ(RequesterBrowserExtensionAdmission::stableScope(Json::array()), Json::object());
    EXPECT_EQ(RequesterBrowserExtensionAdmission::identityScopeKeys().size(), 5u);
    EXPECT_EQ(RequesterBrowserExtensionAdmission::controllerIdentityScopeKeys().size(), 4u);
}

TEST(BrowserAdmission, BrowserNames) {
    // The last row shows the fallback: an identifier that is not recognized is named like the
    // regular browser.
    const std::pair<const char*, const char*> names[] = {
        {"com.google.Chrome.forTesting", "Chrome for Testing"}, {"org.chromium.Chromium", "Chromium"},
        {"com.google.Chrome.beta", "Google Chrome Beta"},       {"com.google.Chrome.canary", "Google Chrome Canary"},
        {"com.google.Chrome", "Google Chrome"},                 {"com.example.browser", "Google Chrome"},
    };
    for (auto [identifier, name] : names) {
        RequesterBrowserExtensionAdmission admission = normalChromeAdmission();
        admission.browserIdentifier = identifier;
        EXPECT_EQ(admission.browserName(), name) << identifier;
    }
}

TEST(BrowserAdmission, BindingNamesTheProcessAndItsDigest) {
    RequesterBrowserExtensionAdmission first = normalChromeAdmission();
    Json binding = first.exactUseBinding();
    // The type, version, process id, start time, scope and digest.
    ASSERT_EQ(binding.size(), 6u);
    EXPECT_EQ(binding["type"], "corvane.browser_extension_admission.v1");
    EXPECT_EQ(binding["version"], 1);
    EXPECT_EQ(binding["browser_pid"], 4242);
    EXPECT_EQ(binding["browser_start_epoch_nanoseconds"], 1'800'000'000'123'456'789);
    EXPECT_EQ(binding["artifact_scope"], first.authorizationScope());
    // SHA-256 of the five other members' canonical JSON (scope keys sorted too), computed apart
    // from this code.
    EXPECT_EQ(binding["admission_digest"], "6b376788bdf69efcba1aa96eaa306993fc87ae5d07d329e2be19cfbfcbec95bc");

    // Only the process id differs. Both scopes leave the process out and stay equal, while the
    // binding and the digest computed over it change.
    RequesterBrowserExtensionAdmission restarted = first;
    restarted.browserPID = 4243;
    EXPECT_EQ(restarted.authorizationScope(), first.authorizationScope());
    EXPECT_EQ(restarted.stableApprovalScope(), first.stableApprovalScope());
    EXPECT_NE(restarted.exactUseBinding(), binding);
    EXPECT_NE(restarted.exactUseBinding()["admission_digest"], binding["admission_digest"]);
}

TEST(BrowserAdmission, RequirementHoldsOnlyForTheSameAdmittedProcess) {
    const RequesterBrowserExtensionAdmission admitted = normalChromeAdmission();
    const Json expected = admitted.exactUseBinding();

    // What the re-admission finds at the moment of use, and what the caller presents.
    struct Moment {
        // Empty when the browser is no longer admitted.
        std::optional<RequesterBrowserExtensionAdmission> now;
        bool checkThrows = false;
        Json presented;
    };
    struct Case {
        const char* name;
        std::function<void(Moment&)> change;
        bool result;
    };
    // The rows change either what the re-admission finds or what the caller presents, and a
    // difference on one side is enough to fail. The same pid with a new start time stands for a
    // process id the system has given out again. NaN cannot be written as JSON, so that row also
    // shows that a failure to canonicalize ends in false and not in an exception.
    const Case cases[] = {
        {"same process, same binding", [](Moment&) {}, true},
        {"not admitted now", [](Moment& m) { m.now.reset(); }, false},
        {"admission check throws", [](Moment& m) { m.checkThrows = true; }, false},
        {"browser restarted", [](Moment& m) { m.now->browserPID = 5000; }, false},
        {"same pid, new start time", [](Moment& m) { m.now->browserStartEpochNanoseconds += 1; }, false},
        {"staged extension changed", [](Moment& m) { m.now->extensionTreeSHA256 = std::string(64, 'e'); }, false},
        {"binding with a changed digest", [](Moment& m) { m.presented["admission_digest"] = std::string(64, '0'); },
         false},
        {"binding with another pid", [](Moment& m) { m.presented["browser_pid"] = 1; }, false},
        {"binding with an extra member", [](Moment& m) { m.presented["extra"] = true; }, false},
        {"binding that has no canonical form", [](Moment& m) { m.presented["version"] = std::nan(""); }, false},
        {"not an object", [](Moment& m) { m.presented = Json("binding"); }, false},
    };
    for (const Case& c : cases) {
        Moment moment{admitted, false, expected};
        // The callback holds the moment by reference, so a change made after construction is what
        // verifyCurrent finds.
        RequesterBrowserAdmissionRequirement requirement(admitted, [&moment] {
            if (moment.checkThrows) throw std::runtime_error("re-admission failed");
            return moment.now;
        });
        // The expected binding is fixed by the admission given at construction, before the row's
        // change is applied.
        EXPECT_EQ(requirement.expectedBinding(), expected);
        c.change(moment);
        EXPECT_EQ(requirement.verifyCurrent(moment.presented), c.result) << c.name;
    }
}

TEST(BrowserAdmission, GateAnswersWhatTheCheckFindsEachTime) {
    int calls = 0;
    std::optional<RequesterBrowserExtensionAdmission> now = normalChromeAdmission();
    RequesterBrowserExtensionAdmissionGate gate([&] {
        ++calls;
        return now;
    });
    ASSERT_TRUE(gate.authorizeConnection());
    EXPECT_EQ(gate.authorizeConnection()->browserPID, 4242);
    now.reset();
    EXPECT_FALSE(gate.authorizeProtectedUse());
    // Two connection checks and one protected use make three calls: the gate keeps no earlier
    // answer, so a withdrawn admission shows at once.
    EXPECT_EQ(calls, 3);
    // The return type must be spelled out, since a body that only throws would be deduced as
    // returning void.
    RequesterBrowserExtensionAdmissionGate throwing([]() -> std::optional<RequesterBrowserExtensionAdmission> {
        throw std::runtime_error("re-admission failed");
    });
    EXPECT_FALSE(throwing.authorizeProtectedUse());
}

}  // namespace
}  // namespace corvane
