#include "platform/dispatch/global_executor.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvane::dispatch {

namespace {

class ConcurrentPool final : public Executor {
public:
    void post(Task task) override {
        bool startThread = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(std::move(task));
            if (idle_ < static_cast<int>(queue_.size()) && threads_ < kGlobalExecutorMaximumThreads) {
                ++threads_;
                startThread = true;
            }
        }
        if (startThread) std::thread([this] { run(); }).detach();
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
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    int threads_ = 0;
    int idle_ = 0;
};

}  // namespace

Executor& globalExecutor(QualityOfService quality) {
    // Never destroyed: their detached threads run until the process ends.
    static auto* userInitiated = new ConcurrentPool();
    static auto* utility = new ConcurrentPool();
    return quality == QualityOfService::userInitiated ? *userInitiated : *utility;
}

}  // namespace corvane::dispatch
