// A stand-in for the desktop application: records emitted events, exit requests, window requests
// and spawned tasks, which the test runs when it chooses (or at once, on threads of their own).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/event_registry.hpp"

namespace quorvane::testing_support {

class FakeWindow : public desktop::Window {
  public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    std::string label() const override { return label_; }
    bool unminimize() override { return record("unminimize"); }
    bool show() override { return record("show"); }
    bool set_focus() override { return record("set_focus"); }
    bool close() override { return record("close"); }
    bool destroy() override { return record("destroy"); }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    bool fail_requests = false;

  private:
    bool record(std::string request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        return !fail_requests;
    }

    std::string label_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

struct Emitted {
    std::string event;
    nlohmann::json payload;
    bool operator==(const Emitted&) const = default;
};

class FakeApp : public desktop::AppHandle {
  public:
    // Spawned tasks wait in a queue for run_tasks(), unless they run on threads at once.
    explicit FakeApp(bool threaded_tasks = false) : threaded_(threaded_tasks) {}
    ~FakeApp() override { join_threads(); }

    const desktop::AppContext& context() const override { return context_; }

    bool emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        emitted_.push_back({std::string(event), payload});
        return true;
    }

    std::shared_ptr<desktop::Window> get_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second;
    }

    bool create_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        created_.push_back(std::string(label));
        auto window = std::make_shared<FakeWindow>(std::string(label));
        windows_[std::string(label)] = window;
        return true;
    }

    bool has_listener(std::string_view event) const override {
        return !events_.windows_listening(event).empty();
    }
    bool wait_for_listener(std::string_view event,
                           std::chrono::steady_clock::time_point deadline) override {
        return events_.wait_for_listener(event, deadline);
    }

    void exit(int code) override {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
    }
    void restart() override {}

    void spawn(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        if (threaded_) {
            threads_.emplace_back(std::move(task));
        } else {
            tasks_.push_back(std::move(task));
        }
    }

    desktop::DesktopResult<std::filesystem::path> app_local_data_dir() const override {
        if (data_dir_) {
            return *data_dir_;
        }
        return desktop::DesktopError{"no data directory here"};
    }

    // --- Test controls -------------------------------------------------------------------------

    std::shared_ptr<FakeWindow> add_window(std::string label) {
        std::lock_guard lock(mutex_);
        auto window = std::make_shared<FakeWindow>(label);
        windows_[label] = window;
        return window;
    }
    void destroy_window(const std::string& label) {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
    }
    // The page of window "main" starts listening to the event.
    void listen(std::string_view event) { events_.listen("main", event); }
    void set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }

    // Runs the queued tasks, and any they queue, until none is left; answers how many ran.
    int run_tasks() {
        int count = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) {
                    return count;
                }
                task = std::move(tasks_.front());
                tasks_.erase(tasks_.begin());
            }
            task();
            ++count;
        }
    }
    // Queued tasks hold the application; dropping them breaks that cycle at the end of a test.
    void drop_tasks() {
        std::vector<std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(tasks_);
    }
    std::size_t queued_tasks() const {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    void join_threads() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(mutex_);
                threads.swap(threads_);
            }
            if (threads.empty()) {
                return;
            }
            for (auto& thread : threads) {
                thread.join();
            }
        }
    }

    std::vector<Emitted> emitted() const {
        std::lock_guard lock(mutex_);
        return emitted_;
    }
    // The events other than status events.
    std::vector<Emitted> quit_events() const {
        std::vector<Emitted> events;
        for (auto& e : emitted()) {
            if (e.event != "quorvane://status") {
                events.push_back(e);
            }
        }
        return events;
    }
    std::vector<int> exits() const {
        std::lock_guard lock(mutex_);
        return exits_;
    }
    std::vector<std::string> created_windows() const {
        std::lock_guard lock(mutex_);
        return created_;
    }

  protected:
    bool manage_any(std::type_index type, std::shared_ptr<void> value) override {
        std::lock_guard lock(mutex_);
        return state_.emplace(type, std::move(value)).second;
    }
    std::shared_ptr<void> state_any(std::type_index type) const override {
        std::lock_guard lock(mutex_);
        auto it = state_.find(type);
        return it == state_.end() ? nullptr : it->second;
    }

  private:
    const bool threaded_;
    desktop::AppContext context_;
    std::optional<std::filesystem::path> data_dir_;
    mutable std::mutex mutex_;
    std::vector<Emitted> emitted_;
    std::map<std::string, std::shared_ptr<desktop::Window>> windows_;
    std::vector<std::string> created_;
    desktop::EventRegistry events_;
    std::vector<int> exits_;
    std::vector<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace quorvane::testing_support
