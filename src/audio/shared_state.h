#pragma once

// The dictation records shared between the controller, the capture threads, the worker and the
// commands: the settings with the dictation flags (`SharedState`) and the status record built from
// them (`Status`). The managed dictation state, `Capture`, is in audio/capture.h.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/chunk_pace.h"
#include "audio/config.h"
#include "engine/engine.h"

namespace lirra::audio {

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

// Dictation is under way while listening in continuous mode, otherwise while recording: what the
// cues and the ducking follow.
inline bool dictation_active(const SharedState& shared, Mode mode) {
  return mode == Mode::Continuous ? shared.armed.load() : shared.recording.load();
}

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

}  // namespace lirra::audio
