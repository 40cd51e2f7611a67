// Runs tasks off the main thread without ever queueing one behind another: an idle thread takes a
// task when there is one, otherwise a new thread starts. Idle threads linger briefly for reuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorvane::desktop {

class TaskPool {
  public:
    explicit TaskPool(std::chrono::milliseconds idle_linger = std::chrono::seconds(10));
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // Waits up to the grace time for running tasks; those still running are left to finish on
    // their own (the process is ending), the others are joined.
    ~TaskPool();

    void spawn(std::function<void()> task);
    // Waits until no task runs or `timeout` passes; true when idle.
    bool wait_idle(std::chrono::milliseconds timeout);
    // Threads alive now (running or idle).
    std::size_t thread_count() const;
    void set_grace(std::chrono::milliseconds grace);

    struct State;  // shared with the worker threads

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::desktop
