/*
 * Builds the status record from the atomic dictation flags and the engine, and writes it as one
 * JSON object with camel-case keys and the model id quoted or null.
 */
#include "audio/shared_state.h"

#include "util/json_text.h"

namespace lirra::audio {

std::string Status::serialize() const {
  auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };
  return "{\"armed\":" + boolean(armed) + ",\"recording\":" + boolean(recording) +
         ",\"busy\":" + boolean(busy) + ",\"engineRunning\":" + boolean(engine_running) +
         ",\"modelId\":" + json_text::quote_or_null(model_id) + "}";
}

Status read_status(const SharedState& shared, Engine& engine) {
  Status status;
  // Each flag is loaded on its own, not as one snapshot.
  status.armed = shared.armed.load();
  status.recording = shared.recording.load();
  status.busy = shared.busy.load();
  status.engine_running = engine.is_running();
  status.model_id = engine.model_id();
  return status;
}

}  // namespace lirra::audio
