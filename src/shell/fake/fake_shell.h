#pragma once

// A shell for tests: it records every window call and every emitted event. The thread that
// creates it counts as the main thread; jobs handed over from other threads wait in a queue until
// the test runs them with `run_pending`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace lirra::shell {

struct EmittedEvent {
  std::string name;
  std::string payload;
  bool operator==(const EmittedEvent&) const = default;
};

class FakeApp;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<> show() override;
  Result<> hide() override;
  Result<> raise_topmost_without_activation() override;

  std::atomic<bool> visible{false};
  std::atomic<bool> fail_visibility_query{false};

 private:
  FakeApp& app_;
  std::string label_;
};

class FakeApp : public App {
 public:
  FakeApp();

  std::shared_ptr<FakeWindow> add_window(const std::string& label);

  WindowHandle get_window(std::string_view label) override;
  Result<> run_on_main(std::function<void()> job) override;
  bool on_main_thread() const override;
  Result<> emit(std::string_view event, std::string payload_json) override;
  Result<std::filesystem::path> data_dir() override;

  // What data_dir answers; empty makes it fail.
  void set_data_dir(std::filesystem::path dir);

  // Runs the queued jobs on the calling thread; returns how many ran.
  std::size_t run_pending();

  std::vector<EmittedEvent> events() const;
  std::vector<std::string> payloads(std::string_view event) const;
  // Waits until `count` events named `event` have been emitted in all.
  bool wait_for_events(std::string_view event, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Window calls in order, as "<operation> <label>": "visible", "show", "hide", "topmost".
  std::vector<std::string> window_calls() const;
  void record_window_call(const std::string& call);
  void clear();

  std::atomic<bool> fail_emit{false};
  std::atomic<bool> fail_run_on_main{false};

 private:
  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::deque<std::function<void()>> queue_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> window_calls_;
  std::filesystem::path data_dir_;
};

}  // namespace lirra::shell
