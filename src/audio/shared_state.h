#pragma once

// The dictation records shared between the controller, the capture threads, the worker and the
// commands: the settings with the dictation flags (`SharedState`), the managed dictation state
// (`Capture`) and the status record built from them (`Status`).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "audio/chunk_pace.h"
#include "audio/config.h"
#include "audio/segment.h"
#include "cues/cues.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "playback/saved_volume.h"
#include "shell/shell.h"

namespace lirra {

class SharedState {
 public:
  explicit SharedState(Config config = Config::built_in()) : config_(std::move(config)) {}

  // A copy of the settings; nobody works while holding the settings mutex.
  Config config_snapshot() const {
    std::lock_guard lock(config_mutex_);
    return config_;
  }

  // The microphone name with the `device_generation` it belongs to, read together under the
  // settings mutex: `Capture::apply_config` moves the generation under the same mutex, so a
  // reopened stream never pairs a new name with an old generation or the reverse.
  std::pair<std::optional<std::string>, std::uint32_t> device_setting() const {
    std::lock_guard lock(config_mutex_);
    return {config_.device, device_generation.load()};
  }

  std::atomic<std::uint32_t> sample_rate{16000};
  std::atomic<std::uint32_t> device_generation{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> recording{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> stream_error{false};
  ChunkPace pace;

 private:
  friend class Capture;
  mutable std::mutex config_mutex_;
  Config config_;
};

struct Status {
  bool armed = false;
  bool recording = false;
  bool busy = false;
  bool engine_running = false;
  std::optional<std::string> model_id;

  // Dictation is under way: the pill shows even when set to hide while idle.
  bool active() const { return recording || busy; }

  std::string serialize() const;
  bool operator==(const Status&) const = default;
};

// Every status goes through here, so the one published after a change matches `Capture::status`.
Status read_status(const SharedState& shared, Engine& engine);

// The running capture while listening is on: the stop flag it shares with its two threads.
struct ActiveCapture {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread supervisor;
  std::thread capture_loop;
};

class Capture {
 public:
  Capture(shell::App& app_handle, std::shared_ptr<Engine> shared_engine,
          std::shared_ptr<SharedState> shared_state, PhraseSender phrases = {},
          platform::Platform ports = {})
      : app(app_handle),
        engine(std::move(shared_engine)),
        shared(std::move(shared_state)),
        platform(std::move(ports)),
        cues(platform.audio_output),
        phrase_sender_(std::move(phrases)) {}

  // Replaces the settings as a whole and copies the cue fields into `cues`; a changed microphone
  // name moves `device_generation` so the microphone is reopened.
  void apply_config(Config config);

  // Names the model in the settings, in memory only. Copy, change, replace: each step takes the
  // settings lock on its own.
  void select_model(std::string id);

  Status status() const;

  // Sets `recording` while listening is on, then applies the cue and ducking rule and publishes
  // the status, also when the flag keeps its value. Does nothing while listening is off.
  void set_recording(bool on);

  // Ends the running capture, if any (joining the supervisor, then the capture loop), clears
  // `armed` and `recording`, applies the cue and ducking rule and publishes the status. The
  // speech server keeps running.
  void stop_listening();

  // A copy of the sender of finished phrases, for a capture loop that is starting.
  PhraseSender phrase_sender() const {
    std::lock_guard lock(phrase_sender_mutex_);
    return phrase_sender_;
  }

  shell::App& app;
  const std::shared_ptr<Engine> engine;
  const std::shared_ptr<SharedState> shared;
  const platform::Platform platform;
  const std::shared_ptr<DuckingState> ducking = std::make_shared<DuckingState>();
  Cues cues;

 private:
  friend struct CaptureControl;

  // The running-slot mutex, then the phrase-sender mutex: never the other way round.
  std::mutex running_mutex_;
  std::optional<ActiveCapture> running_;
  mutable std::mutex phrase_sender_mutex_;
  PhraseSender phrase_sender_;
};

}  // namespace lirra
