#pragma once

// When the status pill shows: it is wanted while the overlay is enabled and either dictation is
// active or the pill is not set to hide when idle. The decision is taken on the caller's thread;
// only the main thread touches the window.

#include <atomic>

#include "audio/shared_state.h"
#include "shell/shell.h"

namespace lirra {

inline constexpr const char* kOverlayLabel = "overlay";

// The tray's "Status overlay" switch; counts as on while not registered.
struct OverlayEnabled {
  std::atomic<bool> value{true};
};

// The decision, carried to the main thread with the pill's handle.
struct OverlayJob {
  shell::WindowHandle window;
  bool wanted = false;
};

// `active`: `Status::active` of the status just built. Never waits for the main thread.
// The caller must not hold the settings mutex.
void update_overlay(shell::App& app, bool active);

// The pill's bars follow the level only while `recording` is set and rest otherwise, so it is
// given the level only then. Never waits for the main thread.
void update_overlay_level(shell::App& app, bool recording);

// A new status to the pages and the pill: the "lirra://status" event, then whether the pill shows
// the level, then the pill rule (also when the event could not be sent). The caller must not hold
// the settings mutex.
void show_status(shell::App& app, const audio::Status& status);

// Main thread only.
void apply_overlay_visibility(OverlayJob job);

// Main thread only: the pill to the top of the always-on-top band, without taking the focus.
void set_overlay_topmost(shell::Window& window);

}  // namespace lirra
