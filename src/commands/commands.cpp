#include "commands/commands.h"

#include "audio/activity_log.h"
#include "audio/controller.h"
#include "lib/overlay.h"
#include "lib/tray.h"
#include "models/catalogue.h"
#include "util/files.h"

namespace lirra::commands {

void set_config(shell::App& app, audio::Capture& capture, audio::Config config) {
  capture.apply_config(std::move(config));
  update_overlay(app, capture.status().active());
}

Result<> set_hotkey(shell::App& app, const std::string& accelerator) {
  // The old shortcut goes whatever the new text turns out to be.
  (void)app.unregister_all_shortcuts();
  auto parsed = shell::parse_accelerator(accelerator);
  if (!parsed) return fail("Invalid hotkey: " + accelerator);
  auto registered = app.register_shortcut(parsed.value());
  // The dashboard sets the hotkey as it loads, listening already: the first moment the activity
  // list can be told what this desktop keeps the hotkey and the keystrokes from doing.
  for (const auto& line : app.take_session_notes()) audio::emit_log(app, line);
  if (!registered) return fail("Couldn't register hotkey: " + registered.error());
  return {};
}

void stop_listening(shell::App& app) {
  if (const auto capture = app.state().try_get<audio::Capture>()) capture->stop_listening();
}

Result<> start_engine(shell::App& app, const std::string& model_id) {
  auto path = models::model_path(app, model_id);
  if (!path) return fail(path.error());
  if (!path_exists(path.value())) return fail("Model '" + model_id + "' isn't downloaded yet.");

  const auto engine = app.state().try_get<Engine>();
  const auto capture = app.state().try_get<audio::Capture>();
  if (!engine || !capture) return fail(audio::kStillStarting);

  if (auto started = engine->start(path.value(), model_id); !started) return started;

  capture->select_model(model_id);
  show_status(app, capture->status());
  return {};
}

void stop_engine(shell::App& app) {
  const auto capture = app.state().try_get<audio::Capture>();
  const auto engine = app.state().try_get<Engine>();
  if (capture) capture->stop_listening();
  if (engine) shutdown_engine(*engine);
  if (capture) show_status(app, capture->status());
}

void show_dashboard(shell::App& app) {
  show_main_window(app);
  (void)app.emit(kOpenDashboardEvent, "null");
}

}  // namespace lirra::commands
