#pragma once

#include "platform/dispatch/executor.hpp"

namespace corvane::dispatch {

// The global queues. Linux has no quality-of-service classes to map these to; they stay apart so
// that long lifecycle steps and poller ticks never wait for each other's threads.
enum class QualityOfService { userInitiated, utility };

// A process-wide concurrent pool: tasks run as soon as a thread is free, and a new thread is
// started when none is (tasks here block on network calls for up to 40 s, so a fixed small pool
// could starve). Lives for the whole process.
Executor& globalExecutor(QualityOfService quality);

// Most threads one global pool runs at once; further tasks wait for a free thread.
inline constexpr int kGlobalExecutorMaximumThreads = 64;

}  // namespace corvane::dispatch
