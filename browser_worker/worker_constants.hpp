#pragma once

// What every part of the browser worker shares: its names and its limits, set once at start.

#include <array>
#include <cstdint>
#include <string_view>

namespace corvane::browser_worker {

// The service the worker connects to (its own copy of the actuator's name).
inline constexpr const char* kRequesterActuatorMachServiceName = "app.corvane.requester.actuator";

// The browser action stages, as the actuator knows them too.
inline constexpr std::array<std::string_view, 12> kCorvaneBrowserActionStages{
    "delivered",          "completed",    "nothing_to_capture", "blocked",
    "browser_unavailable", "browser_reconnecting", "browser_busy", "page_changed",
    "page_refused",       "destination_ambiguous", "writeback_failed", "deadline_exceeded"};

bool isBrowserActionStage(std::string_view value);

// A live browser action ends as failed this long after the actuator handed it over: the actuator
// waits 40 s for the outcome, so the worker gives up well before it stops listening.
inline constexpr std::int64_t kCorvaneBrowserOperationDeadlineMilliseconds = 30'000;

// How long one actuator call waits for its reply (the park excepted): the actuator's own core
// calls take up to 40 s, so a shorter wait would give up on answers that are still coming.
inline constexpr std::int64_t kActuatorReplyWaitMilliseconds = 40'000;

// A refused observation report is sent once more after this pause, long enough for a connection
// hiccup or a busy actuator queue to pass, short enough to land inside the actuator's 6 s hold.
inline constexpr std::int64_t kObservationRetryDelayMilliseconds = 1'200;

// The limits one worker process runs with. Production uses the constants above; test builds may
// shorten the deadline, the reply wait and the retry pause through the environment
// (CORVANE_TEST_BROWSER_ACTION_DEADLINE_MS, CORVANE_TEST_ACTUATOR_REPLY_WAIT_MS,
// CORVANE_TEST_OBSERVATION_RETRY_MS), so that black-box tests need not wait for them.
struct BrowserWorkerLimits {
    std::int64_t actionDeadlineMilliseconds = kCorvaneBrowserOperationDeadlineMilliseconds;
    std::int64_t actuatorReplyWaitMilliseconds = kActuatorReplyWaitMilliseconds;
    std::int64_t observationRetryDelayMilliseconds = kObservationRetryDelayMilliseconds;
};

BrowserWorkerLimits browserWorkerLimitsAtStart();

}  // namespace corvane::browser_worker
