/*
 * Checks the claim cache, which holds claimed jobs until their wall-clock expiry together with a
 * writeback body per job id. The fixture runs the cache on a manual clock, so tests reach an
 * expiry by advancing time rather than waiting. Jobs and bodies are stored separately under the
 * same id, and most cases check that a body goes when its job does.
 */
#include <gtest/gtest.h>

#include <memory>

#include "actuator/browser_channel/claim_cache.hpp"
#include "platform/clock/manual_clock.hpp"

namespace corvane {
namespace {

class ClaimCacheTest : public ::testing::Test {
protected:
    std::int64_t now() const { return clock->wallMilliseconds(); }
    // The expiry is relative to the manual clock's present, so a lifetime of 0 or less gives a job
    // that has already expired.
    Json job(const Json& id, std::int64_t lifetimeMillis) const {
        return Json{{"job_id", id}, {"expires_at_epoch_ms", now() + lifetimeMillis}, {"payload", {{"a", 1}}}};
    }

    // Has to stay above the cache: members are initialized in declaration order and the cache
    // takes this clock.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RequesterBrowserClaimCache cache{clock};
};

// An expiry equal to the present already counts as expired. The stored id is trimmed, but the job
// comes back unchanged with its spaces, and the id passed to get is not trimmed.
TEST_F(ClaimCacheTest, StoresOnlyLiveJobsWithAnId) {
    const std::pair<const char*, Json> refused[] = {
        {"expiring now", job("a", 0)},
        {"expired", job("b", -1)},
        {"no expiry", Json{{"job_id", "c"}}},
        {"expiry as text", Json{{"job_id", "d"}, {"expires_at_epoch_ms", std::to_string(now() + 60000)}}},
        {"blank id", job("  ", 60000)},
        {"id not text", job(7, 60000)},
    };
    for (const auto& [label, candidate] : refused) {
        cache.put(candidate);
        // The numeric id is looked up as "7", which would find the job if the cache had turned the
        // number into text.
        EXPECT_FALSE(cache.get(candidate["job_id"].is_string() ? candidate["job_id"].get<std::string>() : "7")) << label;
    }
    Json live = job(" job-1 ", 60000);
    cache.put(live);
    EXPECT_EQ(cache.get("job-1"), live);
    EXPECT_EQ(cache.get("job-1"), live) << "a get keeps a live job";
    EXPECT_FALSE(cache.get(" job-1 "));
}

TEST_F(ClaimCacheTest, ExpiryOnTheWallClockDropsJobAndBody) {
    // Asking whether a job is held drops an expired one as getting it does.
    for (bool copying : {true, false}) {
        auto live = [&](std::string_view id) { return copying ? cache.get(id).has_value() : cache.holdsLive(id); };
        cache.put(job("j", 1000));
        cache.putWritebackBody({{"body", 1}}, "j");
        clock->advanceMilliseconds(999);
        EXPECT_TRUE(live("j")) << copying;
        // The job lives for 1000 ms: at 999 it is held, at exactly 1000 it is gone.
        clock->advanceMilliseconds(1);
        // Until its id is touched, an expired job's body is still there.
        EXPECT_EQ(cache.writebackBody("j"), (Json{{"body", 1}})) << copying;
        EXPECT_FALSE(live("j")) << copying;
        EXPECT_FALSE(cache.writebackBody("j")) << copying;
    }
}

// A get is not a pure read: a miss also discards a body stored under that id without a job.
TEST_F(ClaimCacheTest, GetOfAnUnknownIdDropsItsBody) {
    cache.putWritebackBody({{"body", 1}}, "orphan");
    EXPECT_FALSE(cache.get("orphan"));
    EXPECT_FALSE(cache.writebackBody("orphan"));
}

TEST_F(ClaimCacheTest, RemoveDropsJobAndBody) {
    cache.put(job("j", 60000));
    cache.putWritebackBody({{"body", 1}}, "j");
    cache.putWritebackBody({{"body", 2}}, "j");
    EXPECT_EQ(cache.writebackBody("j"), (Json{{"body", 2}}));
    cache.remove("j");
    // Removing an id that was never stored has to be harmless.
    cache.remove("never-stored");
    EXPECT_FALSE(cache.writebackBody("j"));
    EXPECT_FALSE(cache.get("j"));
}

TEST_F(ClaimCacheTest, EveryPutPrunesExpiredJobsAndTheirBodies) {
    cache.put(job("old", 1000));
    cache.putWritebackBody({{"body", "old"}}, "old");
    cache.put(job("kept", 5000));
    cache.putWritebackBody({{"body", "kept"}}, "kept");
    // This brings "old" exactly to its expiry and leaves "kept" with 4000 ms.
    clock->advanceMilliseconds(1000);
    // Even a put that stores nothing prunes.
    cache.put(job("", 60000));
    EXPECT_FALSE(cache.writebackBody("old"));
    EXPECT_EQ(cache.writebackBody("kept"), (Json{{"body", "kept"}}));
    EXPECT_TRUE(cache.get("kept"));
}

TEST_F(ClaimCacheTest, ReadsTheInstalledClockWhenNoneIsGiven) {
    RequesterBrowserClaimCache systemTimed;
    // The shift is done on a 64-bit value and stays within its signed range, giving an expiry far
    // in the future.
    systemTimed.put(Json{{"job_id", "far"}, {"expires_at_epoch_ms", std::int64_t{1} << 62}});
    systemTimed.put(Json{{"job_id", "past"}, {"expires_at_epoch_ms", 1}});
    EXPECT_TRUE(systemTimed.get("far"));
    EXPECT_FALSE(systemTimed.get("past"));
}

}  // namespace
}  // namespace corvane
