/*
 * Hands each task to a worker thread through a shared queue. spawn() pushes the task, then wakes
 * an idle worker or starts a new one; worker_loop() pops tasks and leaves after lingering without
 * work. The destructor sets stopping, waits up to the grace time, then joins or detaches. The
 * queue, counters and thread lists live in State under its mutex.
 */
#include "desktop/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace quorvane::desktop {

// Shared with every worker, so that a worker left running after the pool is gone stays sound.
struct TaskPool::State {
    std::chrono::milliseconds idle_linger;
    std::chrono::milliseconds grace{2000};
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle_changed;
    std::deque<std::function<void()>> queue;
    std::list<std::thread> threads;
    std::list<std::thread> finished;  // left their loop; joined by the next spawn or the end
    std::size_t idle = 0;
    std::size_t running = 0;
    bool stopping = false;
};

namespace {

void worker_loop(const std::shared_ptr<TaskPool::State>& s, std::list<std::thread>::iterator self) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        if (s->queue.empty()) {
            ++s->idle;
            bool woke = s->wake.wait_for(lock, s->idle_linger,
                                         [&] { return !s->queue.empty() || s->stopping; });
            --s->idle;
            // A false wait means nothing came within the linger time; a true one with an empty
            // queue means stopping. Tasks still queued are run even then.
            if (!woke || s->queue.empty())
                break;
        }
        auto task = std::move(s->queue.front());
        s->queue.pop_front();
        ++s->running;
        lock.unlock();
        task();
        // Captures are destroyed without the lock, so their destructors may call spawn(), and
        // before running drops, so wait_idle() covers them too.
        task = nullptr;
        lock.lock();
        --s->running;
        s->idle_changed.notify_all();
    }
    // Once stopping is set, the destructor takes over the handles, perhaps into its own list, so
    // self must not be spliced.
    if (!s->stopping) {
        s->finished.splice(s->finished.end(), s->threads, self);
    }
}

}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idle_linger) : state_(std::make_shared<State>()) {
    state_->idle_linger = idle_linger;
}

TaskPool::~TaskPool() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.wake.notify_all();
    s.idle_changed.wait_for(lock, s.grace, [&] { return s.running == 0 && s.queue.empty(); });
    std::list<std::thread> threads;
    threads.splice(threads.end(), s.threads);
    threads.splice(threads.end(), s.finished);
    // Judged for the pool as a whole: one overdue task gets every thread detached.
    bool all_done = s.running == 0 && s.queue.empty();
    lock.unlock();
    for (auto& thread : threads) {
        if (all_done) {
            thread.join();
        } else {
            thread.detach();
        }
    }
}

void TaskPool::spawn(std::function<void()> task) {
    std::list<std::thread> finished;
    {
        std::lock_guard lock(state_->mutex);
        finished.splice(finished.end(), state_->finished);
        state_->queue.push_back(std::move(task));
        // A notified worker counts as idle until it runs: with one idle and two quick tasks, the
        // second sees a queue of 2 and starts a thread.
        if (state_->idle >= state_->queue.size()) {
            state_->wake.notify_one();
        } else {
            state_->threads.emplace_back();
            auto self = std::prev(state_->threads.end());
            *self = std::thread([s = state_, self] { worker_loop(s, self); });
        }
    }
    for (auto& thread : finished)
        thread.join();
}

bool TaskPool::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->idle_changed.wait_for(
        lock, timeout, [&] { return state_->running == 0 && state_->queue.empty(); });
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

void TaskPool::set_grace(std::chrono::milliseconds grace) {
    std::lock_guard lock(state_->mutex);
    state_->grace = grace;
}

}  // namespace quorvane::desktop
