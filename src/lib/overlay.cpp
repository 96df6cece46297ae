/*
 * Decides on the caller's thread whether the status pill should show, and leaves the window work
 * to the main thread. update_overlay reads the overlay switch and the capture settings, packs the
 * answer with the window handle into an OverlayJob, and queues apply_overlay_visibility through
 * run_on_main.
 */
#include "lib/overlay.h"

#include "audio/capture.h"
#include "audio/status_event.h"

namespace lirra {

void update_overlay(shell::App& app, bool active) {
  auto window = app.get_window(kOverlayLabel);
  if (!window) return;

  const auto enabled_state = app.state().try_get<OverlayEnabled>();
  // A missing OverlayEnabled counts as on.
  const bool enabled = !enabled_state || enabled_state->value.load(std::memory_order_relaxed);

  const auto capture = app.state().try_get<audio::Capture>();
  // With no capture registered, the pill counts as showing when idle.
  const bool showing_when_idle =
      !capture || !capture->shared->config_snapshot().hide_widget_when_idle;

  // For example, with the overlay enabled, dictation idle and hide_widget_when_idle set, wanted =
  // true && (false || false) = false.
  OverlayJob job{std::move(window), enabled && (active || showing_when_idle)};
  (void)app.run_on_main(
      [job = std::move(job)]() mutable { apply_overlay_visibility(std::move(job)); });
}

void show_status(shell::App& app, const audio::Status& status) {
  audio::emit_status(app, status);
  update_overlay_level(app, status.recording);
  update_overlay(app, status.active());
}

void update_overlay_level(shell::App& app, bool recording) {
  if (auto window = app.get_window(kOverlayLabel)) (void)window->show_current_values(recording);
}

void apply_overlay_visibility(OverlayJob job) {
  const auto visible_answer = job.window->is_visible();
  // A failed visibility query counts as hidden, so a wanted pill is shown and raised again.
  const bool visible = visible_answer.ok() && visible_answer.value();
  if (job.wanted && !visible) {
    (void)job.window->show();
    set_overlay_topmost(*job.window);
  } else if (!job.wanted && visible) {
    (void)job.window->hide();
  }
}

void set_overlay_topmost(shell::Window& window) { (void)window.raise_topmost_without_activation(); }

}  // namespace lirra
