#include "lib/window_events.h"

#include <fstream>
#include <string>
#include <thread>

#include "lib/overlay.h"
#include "util/fatal.h"

namespace lirra {
namespace {

// Written whole on every move, straight into the file: a failure leaves whatever was there.
void save_overlay_position(shell::App& app, shell::Position position) {
  const auto path = overlay_position_file(app);
  if (!path) return;
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  std::ofstream file(*path, std::ios::binary | std::ios::trunc);
  file << std::to_string(position.x) << ',' << std::to_string(position.y);
}

bool stop_requested(const WatcherTimings& timings) {
  return timings.stop && timings.stop->requested.load();
}

}  // namespace

void on_window_event(shell::App& app, const shell::WindowHandle& window,
                     shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::Moved:
      if (window->label() == kOverlayLabel) save_overlay_position(app, event.position);
      return;
    case shell::WindowEvent::Kind::CloseRequested:
      // Windows are never destroyed; the program ends only through its exit paths.
      (void)window->hide();
      event.prevent_close = true;
      return;
    case shell::WindowEvent::Kind::Other:
      return;
  }
}

std::optional<std::filesystem::path> overlay_position_file(shell::App& app) {
  auto dir = app.data_dir();
  if (!dir) return std::nullopt;
  return std::move(dir).value() / kOverlayPositionFileName;
}

void WatcherStop::request_and_wait() {
  requested.store(true);
  for (int now = running.load(); now != 0; now = running.load()) running.wait(now);
}

void keep_overlay_on_top(shell::App& app, shell::WindowHandle pill, const WatcherTimings& timings) {
  for (;;) {
    // Sleeping first: the first check comes one period after the start, and checks never pile up
    // faster than one per period however long the main thread takes to answer.
    std::this_thread::sleep_for(timings.period);
    if (stop_requested(timings)) return;
    const auto visible = pill->is_visible();
    if (!visible || !visible.value()) continue;
    (void)app.run_on_main(
        [job = TopmostJob{pill}]() mutable { reassert_overlay_topmost(std::move(job)); });
  }
}

void start_overlay_watcher(shell::App& app, shell::WindowHandle pill, WatcherTimings timings) {
  // Counted before the thread exists, so a stop that follows at once still waits for it.
  if (timings.stop) timings.stop->running.fetch_add(1);
  spawn_thread([&app, pill = std::move(pill), timings = std::move(timings)] {
    name_this_thread("pill-watcher");
    keep_overlay_on_top(app, pill, timings);
    if (timings.stop) {
      timings.stop->running.fetch_sub(1);
      timings.stop->running.notify_all();
    }
  }).detach();
}

void reassert_overlay_topmost(TopmostJob job) { set_overlay_topmost(*job.window); }

}  // namespace lirra
