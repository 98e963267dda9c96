/*
 * Runs posted tasks on detached threads, with a separate queue and set of threads for each
 * quality. A post either starts a thread or wakes a waiting one, and both take from the front of
 * the queue. Tasks may overlap and finish in any order.
 */
#include "platform/dispatch/global_executor.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvane::dispatch {

namespace {

class ConcurrentPool final : public Executor {
public:
    // A thread otherwise takes the name of whichever thread started it (a connection's, the timer
    // thread's), which misleads whoever reads the process's threads.
    explicit ConcurrentPool(const char* threadName) : threadName_(threadName) {}

    void post(Task task) override {
        bool startThread = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(std::move(task));
            // A woken thread still counts as idle until it retakes the lock, so the whole backlog
            // is compared: with one idle thread, a second post before it wakes sees 1 < 2 and
            // starts another.
            if (idle_ < static_cast<int>(queue_.size()) && threads_ < kGlobalExecutorMaximumThreads) {
                // Counted before unlocking, so concurrent posts cannot pass the limit.
                ++threads_;
                startThread = true;
            }
        }
        if (startThread) {
            std::thread([this] {
                pthread_setname_np(pthread_self(), threadName_);
                run();
            }).detach();
        }
        else wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [&] { return !queue_.empty(); });
            --idle_;
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            // Destroys the captures while unlocked: a destructor that posts here would otherwise
            // deadlock on the mutex.
            task = nullptr;
            lock.lock();
        }
    }

    const char* const threadName_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    int threads_ = 0;
    int idle_ = 0;
};

}  // namespace

Executor& globalExecutor(QualityOfService quality) {
    // Never destroyed: their detached threads run until the process ends.
    static auto* userInitiated = new ConcurrentPool("pool.user");
    static auto* utility = new ConcurrentPool("pool.utility");
    return quality == QualityOfService::userInitiated ? *userInitiated : *utility;
}

}  // namespace corvane::dispatch
