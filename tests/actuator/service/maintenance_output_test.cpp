/*
 * Compares maintenance replies with literal JSON text or whole objects, so a changed key, value
 * type or line ending fails here. Builder functions turn a results map, an error or a reason code
 * into an object, and maintenanceResponseText turns that object into the final line of text. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "actuator/service/maintenance_output.hpp"

namespace corvane {
namespace {

TEST(MaintenanceOutput, SortedKeysEscapedSlashesOneNewline) {
    EXPECT_EQ(maintenanceResponseText(Json{{"state", "a/b"}, {"authorized", true}}),
              "{\"authorized\":true,\"state\":\"a\\/b\"}\n");
    // NaN has no JSON form, so the whole object gives way to a fixed refusal: the caller still
    // gets one parsable line instead of an exception.
    EXPECT_EQ(maintenanceResponseText(Json{{"x", std::nan("")}}),
              "{\"authorized\":false,\"error\":\"response_encoding_failed\",\"retryable\":false}\n");
}

TEST(MaintenanceOutput, ResetObjectReadsTheResultsMap) {
    std::map<std::string, std::string> removed{{"status", "removed"},
                                               {"requester_custody_removed", "true"},
                                               {"roles_removed", "2"},
                                               {"vault_key_pins_preserved", "true"},
                                               {"mac_admin_state_removed", "false"}};
    // Strings from the map come out typed: "true" becomes true and "2" becomes the number 2. With
    // no error passed, authorized is true.
    EXPECT_EQ(maintenanceResponseText(resetSuccessObject(removed, std::nullopt)),
              "{\"authorized\":true,\"mac_admin_state_removed\":false,\"requester_custody_removed\":true,"
              "\"roles_removed\":2,\"status\":\"removed\",\"vault_key_pins_preserved\":true}\n");
    // The count has to be a number from its first character to its last: "2x" is not cut down to
    // 2, " 2" does not have its space skipped, and both end as 0.
    for (const char* count : {"", "two", "2x", " 2"}) {
        auto results = removed;
        results["roles_removed"] = count;
        EXPECT_EQ(resetSuccessObject(results, std::nullopt)["roles_removed"], 0) << count;
    }
    // The error settles the outcome by itself: the map is empty, yet status still reads "failed".
    Json failedOutcome = resetSuccessObject({}, std::string("something"));
    EXPECT_EQ(failedOutcome["authorized"], false);
    EXPECT_EQ(failedOutcome["status"], "failed");
    EXPECT_EQ(failedOutcome["error"], "something");
    EXPECT_EQ(resetFailureObject("requester_device_owner_authentication_failed"),
              (Json{{"authorized", false}, {"error", "requester_reset_failed"}, {"retryable", true},
                    {"reason_code", "requester_device_owner_authentication_failed"}, {"mac_admin_state_removed", false}}));
}

TEST(MaintenanceOutput, RebindRetryableOnlyForWriteFailureAndUnexpectedErrors) {
    struct Case {
        const char* code;
        bool retryable;
    };
    for (Case c : {Case{"runtime_rebind_record_conflict", false}, Case{"runtime_rebind_record_write_failed", true},
                   Case{"runtime_rebind_unavailable", true}, Case{"runtime_rebind_candidate_path_refused", false}}) {
        Json object = rebindRefusalObject(c.code);
        EXPECT_EQ(object["retryable"], c.retryable) << c.code;
        EXPECT_EQ(object["status"], "refused");
        EXPECT_EQ(object["reason_code"], c.code);
    }
    // With false, state still reads all_absent; the negative answer is carried by authorized.
    EXPECT_EQ(maintenanceResponseText(absenceProofObject(false)), "{\"authorized\":false,\"state\":\"all_absent\"}\n");
    EXPECT_EQ(maintenanceResponseText(pinStatusObject("not_enrolled")),
              "{\"authorized\":true,\"state\":\"not_enrolled\"}\n");
}

}  // namespace
}  // namespace corvane
