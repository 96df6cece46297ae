#pragma once

// Keeping the two windows in shape: the pill's position is remembered on every move, a close
// request only hides a window, and a watcher keeps the visible pill on top of other topmost
// windows.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "shell/shell.h"

namespace lirra {

inline constexpr const char* kOverlayPositionFileName = "overlay-pos.txt";
inline constexpr std::chrono::milliseconds kWatcherPeriod{600};

// For every window event of either window, on the main thread.
void on_window_event(shell::App& app, const shell::WindowHandle& window, shell::WindowEvent& event);

// Where the pill's last position is kept, or none when the per-user folder is unknown. Creates
// nothing.
std::optional<std::filesystem::path> overlay_position_file(shell::App& app);

// Lets a test end the watchers it started; the program's watcher runs until the process ends.
struct WatcherStop {
  std::atomic<bool> requested{false};
  std::atomic<int> running{0};  // watchers started with this stop that have not returned

  // Asks every watcher to return and waits until none touches its window any more.
  void request_and_wait();
};

struct WatcherTimings {
  std::chrono::nanoseconds period = kWatcherPeriod;
  std::shared_ptr<WatcherStop> stop;  // none: the watcher never returns
};

// The watcher's body: sleeps a period, then asks the pill whether it is visible (the main thread
// answers) and, when it is, has the main thread put it on top again.
void keep_overlay_on_top(shell::App& app, shell::WindowHandle pill,
                         const WatcherTimings& timings = {});

// Runs `keep_overlay_on_top` on a detached thread of its own.
void start_overlay_watcher(shell::App& app, shell::WindowHandle pill, WatcherTimings timings = {});

// What the watcher hands to the main thread: its own handle of the pill.
struct TopmostJob {
  shell::WindowHandle window;
};

// Main thread only.
void reassert_overlay_topmost(TopmostJob job);

}  // namespace lirra
