#include "audio/shared_state.h"

#include <algorithm>
#include <cmath>

#include "util/json_text.h"

namespace lirra {
namespace {

float cue_gain(float volume) { return std::isnan(volume) ? 1.0f : std::clamp(volume, 0.0f, 1.0f); }

}  // namespace

std::string Status::serialize() const {
  auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };
  return "{\"armed\":" + boolean(armed) + ",\"recording\":" + boolean(recording) +
         ",\"busy\":" + boolean(busy) + ",\"engineRunning\":" + boolean(engine_running) +
         ",\"modelId\":" + json_text::quote_or_null(model_id) + "}";
}

void Capture::apply_config(Config config) {
  std::lock_guard settings_lock(shared->config_mutex_);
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

Status read_status(const SharedState& shared, Engine& engine) {
  Status status;
  status.armed = shared.armed.load();
  status.recording = shared.recording.load();
  status.busy = shared.busy.load();
  status.engine_running = engine.is_running();
  status.model_id = engine.model_id();
  return status;
}

Status Capture::status() const { return read_status(*shared, *engine); }

}  // namespace lirra
