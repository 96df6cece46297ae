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
#include <optional>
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
  Result<> unminimize() override;
  Result<> minimize() override;
  Result<> set_focus() override;
  Result<Size> outer_size() override;
  Result<> set_position(Position position) override;
  Result<> close() override;
  Result<> start_dragging() override;
  Result<> toggle_maximize() override;
  Result<> popup_menu(const Menu& menu) override;
  // Not a call the window log records: it follows every status.
  Result<> show_current_values(bool shown) override {
    current_values_shown = shown;
    return {};
  }

  std::atomic<bool> visible{false};
  std::atomic<bool> current_values_shown{true};
  std::atomic<bool> minimized{false};
  std::atomic<bool> fail_visibility_query{false};
  std::atomic<bool> fail_operations{false};  // every operation but the visibility query fails
  std::optional<Size> size = Size{164, 52};  // none: the size cannot be read
  Position position;
  std::optional<Menu> last_menu;

 private:
  Result<> record(const std::string& operation);

  FakeApp& app_;
  std::string label_;
};

class FakeTray : public TrayIcon {
 public:
  Result<> set_checked(std::string_view item_id, bool checked) override;
  std::map<std::string, bool, std::less<>> checked;
  std::atomic<bool> fail_set_checked{false};
};

class FakeApp : public App {
 public:
  FakeApp();

  std::shared_ptr<FakeWindow> add_window(const std::string& label);

  WindowHandle get_window(std::string_view label) override;
  Result<> run_on_main(std::function<void()> job) override;
  bool on_main_thread() const override;
  Result<> emit(std::string_view event, std::string payload_json) override;
  bool shows_current_values() const override { return current_values_watched.load(); }
  Result<std::filesystem::path> data_dir() override;
  Result<std::filesystem::path> resource_dir() override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec spec) override;
  Result<> register_shortcut(const Accelerator& accelerator) override;
  Result<> unregister_all_shortcuts() override;
  std::vector<std::string> take_session_notes() override;
  void exit(int code) override;
  void restart() override;

  // What data_dir and resource_dir answer; empty makes them fail.
  void set_data_dir(std::filesystem::path dir);
  void set_resource_dir(std::filesystem::path dir);
  // The monitor list (none: the list cannot be obtained) and the primary monitor (none: there is
  // none; `fail_primary`: the query fails).
  std::optional<std::vector<Monitor>> monitor_list = std::vector<Monitor>{{{0, 0}, {1920, 1080}}};
  std::optional<Monitor> primary = Monitor{{0, 0}, {1920, 1080}};
  bool fail_primary = false;

  // The handlers a window close goes through, as the real shell would call them.
  std::function<void(App&, const WindowHandle&, WindowEvent&)> window_event_handler;

  // Runs the queued jobs on the calling thread; returns how many ran.
  std::size_t run_pending();

  std::vector<EmittedEvent> events() const;
  std::vector<std::string> payloads(std::string_view event) const;
  // Waits until `count` events named `event` have been emitted in all.
  bool wait_for_events(std::string_view event, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Window calls in order, as "<operation> <label>": "visible", "show", "hide", "topmost",
  // "unminimize", "minimize", "focus", "size", "move x,y", "close", "drag", "maximize", "menu".
  std::vector<std::string> window_calls() const;
  void record_window_call(const std::string& call);
  void clear();

  // The tray as created, the registered shortcuts, and the exit requests.
  std::optional<TraySpec> tray_spec;
  std::shared_ptr<FakeTray> tray;
  std::string tray_error;                  // when set, create_tray fails with it
  std::vector<std::string> shortcuts;      // accelerator texts registered now
  std::string shortcut_error;              // when set, register_shortcut fails with it
  std::vector<std::string> session_notes;  // handed out once by take_session_notes
  std::vector<int> exit_codes;
  int restarts = 0;

  std::atomic<bool> fail_emit{false};
  // What shows_current_values answers: as if a page showed the level, unless a test says not.
  std::atomic<bool> current_values_watched{true};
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
  std::filesystem::path resource_dir_;
};

}  // namespace lirra::shell
