#include "audio/controller.h"

#include "audio/activity_log.h"
#include "audio/status_event.h"
#include "models/catalogue.h"
#include "playback/ducking.h"
#include "util/fatal.h"
#include "util/files.h"

namespace lirra {

// The parts of a start and a stop that work on the running slot.
struct CaptureControl {
  static std::unique_lock<std::mutex> lock_running(Capture& capture) {
    return std::unique_lock(capture.running_mutex_);
  }
  static std::optional<ActiveCapture>& running(Capture& capture) { return capture.running_; }
};

namespace {

constexpr const char* kEngineMissing =
    "Transcription engine is missing. Reinstall Halvet Lirra (in a development build, run "
    "scripts/fetch-engine to put whisper-server into resources/whisper-bin).";

void publish_status(Capture& capture) {
  playback::on_activity_change(capture);
  audio::emit_status(capture.app, capture.status());
}

void flip_recording(Capture& capture) {
  const bool recording = !capture.shared->recording.load();
  capture.shared->recording.store(recording);
  capture.shared->pace.set_recording(recording);
  publish_status(capture);
}

// The selected model's file, or the first downloaded one of the catalogue, which then becomes the
// selected model in memory only (the dashboard's next settings put its own choice back).
Result<std::filesystem::path> resolve_model(Capture& capture) {
  const std::string selected = capture.shared->config_snapshot().model_id;
  auto path = models::model_path(capture.app, selected);
  if (!path) return path;
  if (path_exists(path.value())) return path;

  const auto not_downloaded =
      fail("Model '" + selected + "' isn't downloaded yet — pick a model and download it first.");
  const auto dir = models::models_dir(capture.app);
  if (!dir) return not_downloaded;
  for (const auto& model : models::catalogue()) {
    if (!path_exists(dir.value() / model.file)) continue;
    auto fallback = models::model_path(capture.app, model.id);
    if (!fallback) return fallback;
    capture.select_model(model.id);
    return fallback;
  }
  return not_downloaded;
}

// Opens the microphone and starts the capture loop; the caller holds the running slot.
Result<ActiveCapture> open_capture(Capture& capture, const audio::ListeningTimings& timings) {
  if (!capture.platform.audio_input) return fail("No microphone / input device found.");
  ActiveCapture active;
  active.stop = std::make_shared<std::atomic<bool>>(false);
  auto [chunk_sender, chunk_receiver] = make_channel<audio::Chunk>();
  auto [ready_sender, ready_receiver] = make_channel<audio::MicReady>();
  capture.shared->stream_error.store(false);

  active.supervisor =
      spawn_thread(audio::stream_supervisor, std::ref(capture.app),
                   std::ref(*capture.platform.audio_input), std::move(chunk_sender),
                   std::move(ready_sender), active.stop, capture.shared, timings.supervisor);

  audio::MicReady ready;
  const auto answer =
      ready_receiver.recv_until(std::chrono::steady_clock::now() + timings.microphone_wait, ready);
  const std::string* error = std::get_if<std::string>(&ready);
  if (answer != RecvStatus::Item || error != nullptr) {
    active.stop->store(true);
    active.supervisor.join();
    return fail(answer == RecvStatus::Item ? *error : "Microphone failed to start in time.");
  }
  active.capture_loop =
      spawn_thread(audio::capture_loop, std::move(chunk_receiver), capture.phrase_sender(),
                   std::ref(capture.app), active.stop, capture.shared, timings.capture);
  return active;
}

}  // namespace

void Capture::set_recording(bool on) {
  if (!shared->armed.load()) return;
  shared->recording.store(on);
  shared->pace.set_recording(on);
  publish_status(*this);
}

void Capture::stop_listening() {
  std::optional<ActiveCapture> active;
  {
    std::lock_guard lock(running_mutex_);
    active.swap(running_);
  }
  if (active) {
    active->stop->store(true);
    if (active->supervisor.joinable()) active->supervisor.join();
    if (active->capture_loop.joinable()) active->capture_loop.join();
  }
  shared->armed.store(false);
  shared->recording.store(false);
  shared->pace.set_recording(false);
  publish_status(*this);
}

namespace audio {

Result<> start_listening(shell::App& app, const ListeningTimings& timings) {
  const auto engine = app.state().try_get<Engine>();
  const auto capture = app.state().try_get<Capture>();
  if (!engine || !capture) return fail(kStillStarting);

  if (!engine::binary_present(engine->server_dir())) return fail(kEngineMissing);
  auto model = resolve_model(*capture);
  if (!model) return fail(model.error());
  if (auto started = engine->start(model.value(), capture->shared->config_snapshot().model_id);
      !started) {
    return started;
  }

  {
    auto lock = CaptureControl::lock_running(*capture);
    auto& running = CaptureControl::running(*capture);
    if (running) return {};
    auto opened = open_capture(*capture, timings);
    if (!opened) return fail(opened.error());
    running = std::move(opened).value();
    // Still under the lock: a stop waiting for it must find listening wholly on.
    capture->shared->armed.store(true);
  }
  publish_status(*capture);
  return {};
}

void on_global_shortcut(shell::App& app, std::string_view /*shortcut*/, ShortcutState state) {
  const auto capture = app.state().try_get<Capture>();
  if (!capture) return;
  const bool pressed = state == ShortcutState::Pressed;
  switch (capture->shared->config_snapshot().mode) {
    case Mode::PushToTalk:
      capture->set_recording(pressed);
      return;
    case Mode::Toggle:
      if (!pressed || !capture->shared->armed.load()) return;
      flip_recording(*capture);
      return;
    case Mode::Continuous:
      if (!pressed) return;
      if (capture->shared->armed.load()) {
        capture->stop_listening();
      } else if (auto started = start_listening(app); !started) {
        emit_log(app, started.error());
      }
      return;
  }
}

}  // namespace audio
}  // namespace lirra
