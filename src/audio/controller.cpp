/*
 * Holds the entry points that tie the dictation state to the app. A start fetches the engine and
 * the capture from the app state, checks the engine binary and resolves a downloaded model,
 * falling back to the first one in the catalogue. It then starts the engine with that model before
 * opening the microphone. The global shortcut maps presses and releases to recording or listening
 * according to the current mode.
 */
#include "audio/controller.h"

#include "audio/activity_log.h"
#include "audio/capture.h"
#include "models/catalogue.h"
#include "util/files.h"

namespace lirra::audio {
namespace {

constexpr const char* kEngineMissing =
    "Transcription engine is missing. Reinstall Halvet Lirra (in a development build, run "
    "scripts/fetch-engine to put whisper-server into resources/whisper-bin).";

// The selected model's file, or the first downloaded one of the catalogue, which then becomes the
// selected model in memory only (the dashboard's next settings put its own choice back).
Result<std::filesystem::path> resolve_model(Capture& capture) {
  // The id is copied out of a snapshot, so the settings lock is not held while files are checked.
  const std::string selected = capture.shared->config_snapshot().model_id;
  auto path = models::model_path(capture.app, selected);
  if (!path) return path;
  if (path_exists(path.value())) return path;

  const auto not_downloaded =
      fail("Model '" + selected + "' isn't downloaded yet — pick a model and download it first.");
  const auto dir = models::models_dir(capture.app);
  // Without a models directory no fallback can be searched, so the result is the not-downloaded
  // message.
  if (!dir) return not_downloaded;
  // Catalogue order decides the fallback; the first model whose file exists is chosen and written
  // into the in-memory settings.
  for (const auto& model : models::catalogue()) {
    if (!path_exists(dir.value() / model.file)) continue;
    auto fallback = models::model_path(capture.app, model.id);
    if (!fallback) return fallback;
    capture.select_model(model.id);
    return fallback;
  }
  return not_downloaded;
}

}  // namespace

Result<> start_listening(shell::App& app, const ListeningTimings& timings) {
  const auto engine = app.state().try_get<Engine>();
  const auto capture = app.state().try_get<Capture>();
  // Either piece of state being absent means setup has not finished, and the start fails with the
  // still-starting message.
  if (!engine || !capture) return fail(kStillStarting);

  if (!engine::binary_present(engine->server_dir())) return fail(kEngineMissing);
  auto model = resolve_model(*capture);
  if (!model) return fail(model.error());
  // The model id is read again here, so after a fallback the engine gets the fallback id that
  // `resolve_model` just selected.
  if (auto started = engine->start(model.value(), capture->shared->config_snapshot().model_id);
      !started) {
    return started;
  }

  return capture->start_listening(timings);
}

void on_global_shortcut(shell::App& app, std::string_view /*shortcut*/, ShortcutState state) {
  const auto capture = app.state().try_get<Capture>();
  if (!capture) return;
  const bool pressed = state == ShortcutState::Pressed;
  switch (capture->shared->config_snapshot().mode) {
    // Recording follows the key: a press sets it and a release clears it. Both are ignored while
    // listening is off.
    case Mode::PushToTalk:
      capture->set_recording(pressed);
      return;
    case Mode::Toggle:
      // Only a press while listening is on flips recording; releases do nothing.
      if (!pressed || !capture->shared->armed.load()) return;
      capture->set_recording(!capture->shared->recording.load());
      return;
    case Mode::Continuous:
      // A press stops listening when it is on and starts it when it is off, using the default
      // timings. A failed start is shown as an activity line.
      if (!pressed) return;
      if (capture->shared->armed.load()) {
        capture->stop_listening();
      } else if (auto started = start_listening(app); !started) {
        emit_log(app, started.error());
      }
      return;
  }
}

}  // namespace lirra::audio
