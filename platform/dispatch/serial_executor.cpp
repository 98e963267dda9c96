#include "platform/dispatch/serial_executor.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corvane::dispatch {

struct SerialExecutor::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    bool ending = false;
    std::thread thread;
    std::thread::id threadId;
};

namespace {

void runQueue(const std::shared_ptr<SerialExecutor::State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return !state->queue.empty() || state->ending; });
        if (state->queue.empty()) return;
        Task task = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        task();
        // The task's captures go before the next task starts, on this thread.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace

SerialExecutor::SerialExecutor(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    // The thread owns the state too, so it can outlive this object when released on its own thread.
    std::string name = label_.substr(label_.size() > 15 ? label_.size() - 15 : 0);
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->thread = std::thread([state, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        runQueue(state);
    });
    state_->threadId = state_->thread.get_id();
}

SerialExecutor::~SerialExecutor() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->ending = true;
        thread = std::move(state_->thread);
    }
    state_->wake.notify_all();
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else if (thread.joinable()) thread.join();
}

void SerialExecutor::post(Task task) {
    // Once queued, the task may release the last owner of this object before post returns; only
    // the shared state is touched after that.
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        if (state->ending) return;
        state->queue.push_back(std::move(task));
    }
    state->wake.notify_one();
}

bool SerialExecutor::isCurrent() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->threadId == std::this_thread::get_id();
}

}  // namespace corvane::dispatch
