/*
 * Implements the test shell. Its windows, tray and app update public fields that tests set and
 * read, and fail on demand when a flag is set. Window calls are logged through the app as
 * "<operation> <label>". The app's mutex guards the window map, the job queue, the emitted events,
 * the window-call log and the two folders. Its condition variable is notified whenever a job is
 * queued or an event is emitted. Jobs handed over from other threads wait until a test calls
 * run_pending; on the creating thread they run at once.
 */
#include "shell/fake/fake_shell.h"

#include <utility>

namespace lirra::shell {

Result<bool> FakeWindow::is_visible() {
  // The query is logged even when it then fails, and fail_operations has no effect on it.
  app_.record_window_call("visible " + label_);
  if (fail_visibility_query) return fail("the window is gone");
  return visible.load();
}

Result<> FakeWindow::show() {
  // The visibility changes only when the recorded call succeeds, so with fail_operations set the
  // window keeps its state.
  auto recorded = record("show");
  if (recorded) visible = true;
  return recorded;
}

Result<> FakeWindow::hide() {
  auto recorded = record("hide");
  if (recorded) visible = false;
  return recorded;
}

Result<> FakeWindow::raise_topmost_without_activation() { return record("topmost"); }

Result<> FakeWindow::record(const std::string& operation) {
  // The call is logged before the failure flag is checked, so refused calls still appear in
  // window_calls.
  app_.record_window_call(operation + " " + label_);
  if (fail_operations) return fail("the window refused " + operation);
  return {};
}

Result<> FakeWindow::unminimize() {
  minimized = false;
  return record("unminimize");
}

Result<> FakeWindow::minimize() {
  minimized = true;
  return record("minimize");
}

Result<> FakeWindow::set_focus() { return record("focus"); }

Result<Size> FakeWindow::outer_size() {
  app_.record_window_call("size " + label_);
  if (!size) return fail("the size cannot be read");
  return *size;
}

Result<> FakeWindow::set_position(Position to) {
  position = to;
  return record("move " + std::to_string(to.x) + "," + std::to_string(to.y));
}

// Follows the close path the real shell takes. A refused call returns without an event. Otherwise
// the handler, if a test set one, gets a CloseRequested event and may set prevent_close to keep
// the window visible. With no handler the window simply hides. record has released the lock by
// now, so get_window can take it again.
Result<> FakeWindow::close() {
  auto recorded = record("close");
  if (!recorded) return recorded;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  if (app_.window_event_handler) {
    app_.window_event_handler(app_, app_.get_window(label_), event);
  }
  if (!event.prevent_close) visible = false;
  return {};
}

Result<> FakeWindow::start_dragging() { return record("drag"); }
Result<> FakeWindow::toggle_maximize() { return record("maximize"); }

Result<> FakeWindow::popup_menu(const Menu& menu) {
  last_menu = menu;
  return record("menu");
}

Result<> FakeTray::set_checked(std::string_view item_id, bool value) {
  // Fails before the map is touched, so a refused change leaves the earlier value in `checked`.
  if (fail_set_checked) return fail("the tray refused");
  checked[std::string(item_id)] = value;
  return {};
}

FakeApp::FakeApp() : main_thread_(std::this_thread::get_id()) {}

std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label) {
  auto window = std::make_shared<FakeWindow>(*this, label);
  std::lock_guard lock(mutex_);
  // A label added twice replaces the earlier entry in the map; whoever holds the first window's
  // pointer keeps it.
  windows_[label] = window;
  return window;
}

WindowHandle FakeApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Result<> FakeApp::run_on_main(std::function<void()> job) {
  if (fail_run_on_main) return fail("the event loop has ended");
  // On the main thread the job runs before run_on_main returns. On any other thread it is only
  // queued, and nothing runs it until run_pending.
  if (on_main_thread()) {
    job();
    return {};
  }
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  changed_.notify_all();
  return {};
}

bool FakeApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Result<> FakeApp::emit(std::string_view event, std::string payload_json) {
  if (fail_emit) return fail("no page is listening");
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::move(payload_json)});
  changed_.notify_all();
  return {};
}

Result<std::filesystem::path> FakeApp::data_dir() {
  std::lock_guard lock(mutex_);
  if (data_dir_.empty()) return fail("no per-user data folder in this test");
  return data_dir_;
}

void FakeApp::set_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  data_dir_ = std::move(dir);
}

Result<std::filesystem::path> FakeApp::resource_dir() {
  std::lock_guard lock(mutex_);
  if (resource_dir_.empty()) return fail("no resource folder in this test");
  return resource_dir_;
}

void FakeApp::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

Result<std::vector<Monitor>> FakeApp::monitors() {
  if (!monitor_list) return fail("the monitors cannot be listed");
  return *monitor_list;
}

Result<std::optional<Monitor>> FakeApp::primary_monitor() {
  if (fail_primary) return fail("the primary monitor cannot be read");
  return primary;
}

Result<std::shared_ptr<TrayIcon>> FakeApp::create_tray(TraySpec tray_setup) {
  if (!tray_error.empty()) return fail(tray_error);
  tray_spec = std::move(tray_setup);
  tray = std::make_shared<FakeTray>();
  for (const auto& item : tray_spec->menu.items) {
    // Check items start with the state their spec gives, so a test can read the initial state from
    // the tray's `checked` map.
    if (item.kind == MenuItem::Kind::Check) tray->checked[item.id] = item.checked;
  }
  return std::shared_ptr<TrayIcon>(tray);
}

Result<> FakeApp::register_shortcut(const Accelerator& accelerator) {
  if (!shortcut_error.empty()) return fail(shortcut_error);
  shortcuts.push_back(accelerator.text);
  return {};
}

Result<> FakeApp::unregister_all_shortcuts() {
  shortcuts.clear();
  return {};
}

// The notes are handed out and the list is left empty, so a second call returns nothing until
// notes are added again.
std::vector<std::string> FakeApp::take_session_notes() { return std::exchange(session_notes, {}); }

void FakeApp::exit(int code) { exit_codes.push_back(code); }
void FakeApp::restart() { ++restarts; }

std::size_t FakeApp::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      // Each job is taken out under the lock but run after it is released, so a job may emit or
      // queue more work without deadlocking. Jobs queued while the loop runs are run before it
      // returns.
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
    ++ran;
  }
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeApp::payloads(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (e.name == event) out.push_back(e.payload);
  }
  return out;
}

bool FakeApp::wait_for_events(std::string_view event, std::size_t count,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts every matching event since the last clear, including those emitted before this call, so
  // `count` is a total. The predicate is checked again after each notification and returns false
  // on timeout.
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& e : events_) seen += e.name == event ? 1 : 0;
    return seen >= count;
  });
}

std::vector<std::string> FakeApp::window_calls() const {
  std::lock_guard lock(mutex_);
  return window_calls_;
}

void FakeApp::record_window_call(const std::string& call) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back(call);
}

void FakeApp::clear() {
  // Only the event list and the window-call log are emptied; queued jobs, windows and folders
  // stay.
  std::lock_guard lock(mutex_);
  events_.clear();
  window_calls_.clear();
}

}  // namespace lirra::shell
