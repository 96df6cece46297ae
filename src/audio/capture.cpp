/*
 * Moves the dictation state between its phases: applying settings, starting and stopping
 * listening, and switching recording. A start opens the microphone under `running_mutex_`: it
 * spawns the supervisor, waits for its ready answer, then spawns the capture loop, and both
 * threads share one stop flag. A stop takes the running capture out under the lock, sets the flag
 * and joins the threads outside it. Every start that actually opens capture, every stop and every
 * accepted recording change ends by calling the status listeners in the order they were added.
 */
#include "audio/capture.h"

#include <algorithm>
#include <cmath>

#include "util/channel.h"
#include "util/fatal.h"

namespace lirra::audio {
namespace {

// A NaN volume becomes full gain 1.0; any other value is clamped into [0, 1], so 1.7 gives 1.0 and
// -0.2 gives 0.0.
float cue_gain(float volume) { return std::isnan(volume) ? 1.0f : std::clamp(volume, 0.0f, 1.0f); }

}  // namespace

void Capture::apply_config(Config config) {
  std::lock_guard settings_lock(shared->config_mutex_);
  // The device comparison must see the old settings, so it comes before they are replaced at the
  // end of this method.
  if (config.device != shared->config_.device) shared->device_generation.fetch_add(1);

  cues.play_cues.store(config.play_cues, std::memory_order_relaxed);
  cues.volume.store(cue_gain(config.cue_volume), std::memory_order_relaxed);
  cues.sound.store(config.cue_sound, std::memory_order_relaxed);
  {
    std::lock_guard device_lock(cues.device_mutex);  // settings, then cue device
    cues.device = config.cue_device;
  }
  shared->config_ = std::move(config);
}

void Capture::select_model(std::string id) {
  Config config = shared->config_snapshot();
  config.model_id = std::move(id);
  apply_config(std::move(config));
}

Status Capture::status() const { return read_status(*shared, *engine); }

void Capture::publish_status() {
  for (const auto& listener : status_listeners_) listener(*this);
}

// Opens the microphone and starts the capture loop; the caller holds the running slot.
Result<ActiveCapture> Capture::open_capture(const audio::ListeningTimings& timings) {
  if (!platform.audio_input) return fail("No microphone / input device found.");
  ActiveCapture active;
  active.stop = std::make_shared<std::atomic<bool>>(false);
  auto [chunk_sender, chunk_receiver] = make_channel<audio::Chunk>();
  auto [ready_sender, ready_receiver] = make_channel<audio::MicReady>();
  // Cleared before the supervisor starts, so the new run does not begin with an error flag left
  // over from an earlier stream.
  shared->stream_error.store(false);

  active.supervisor = spawn_thread(
      audio::stream_supervisor, std::ref(app), std::ref(*platform.audio_input),
      std::move(chunk_sender), std::move(ready_sender), active.stop, shared, timings.supervisor);

  audio::MicReady ready;
  // Waits at most `microphone_wait` (5000 ms by default). A timeout, a closed channel or an error
  // string all fail the start, and the supervisor is stopped and joined first so no thread
  // outlives the failed start.
  const auto answer =
      ready_receiver.recv_until(std::chrono::steady_clock::now() + timings.microphone_wait, ready);
  const std::string* error = std::get_if<std::string>(&ready);
  if (answer != RecvStatus::Item || error != nullptr) {
    active.stop->store(true);
    active.supervisor.join();
    return fail(answer == RecvStatus::Item ? *error : "Microphone failed to start in time.");
  }
  // The capture loop is only spawned once the microphone has reported ready, and it gets its own
  // copy of the phrase sender.
  active.capture_loop =
      spawn_thread(audio::capture_loop, std::move(chunk_receiver), phrase_sender(), std::ref(app),
                   active.stop, shared, timings.capture);
  return active;
}

Result<> Capture::start_listening(const audio::ListeningTimings& timings) {
  {
    std::lock_guard lock(running_mutex_);
    // An already running capture counts as success; nothing is reopened and no status is
    // published.
    if (running_) return {};
    auto opened = open_capture(timings);
    if (!opened) return fail(opened.error());
    running_ = std::move(opened).value();
    // Still under the lock: a stop waiting for it must find listening wholly on.
    shared->armed.store(true);
  }
  publish_status();
  return {};
}

void Capture::set_recording(bool on) {
  // Ignored while listening is off, so a shortcut cannot set recording before a start.
  if (!shared->armed.load()) return;
  shared->recording.store(on);
  shared->pace.set_recording(on);
  publish_status();
}

void Capture::stop_listening() {
  std::optional<ActiveCapture> active;
  {
    std::lock_guard lock(running_mutex_);
    // The slot is emptied under the lock, but the threads are joined after it is released, so the
    // mutex is not held while they wind down.
    active.swap(running_);
  }
  if (active) {
    active->stop->store(true);
    if (active->supervisor.joinable()) active->supervisor.join();
    if (active->capture_loop.joinable()) active->capture_loop.join();
  }
  // Cleared and published on every call, even when no capture was running.
  shared->armed.store(false);
  shared->recording.store(false);
  shared->pace.set_recording(false);
  publish_status();
}

}  // namespace lirra::audio
