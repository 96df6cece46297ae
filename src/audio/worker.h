#pragma once

// The transcription worker: one thread for the life of the process that turns each finished
// phrase into text through the speech server and delivers it.

#include <chrono>
#include <functional>
#include <memory>

#include "audio/activity_log.h"
#include "audio/delivery.h"
#include "audio/segment.h"
#include "audio/shared_state.h"
#include "engine/engine.h"
#include "platform/clipboard.h"
#include "platform/http.h"
#include "platform/keyboard.h"
#include "shell/shell.h"

namespace lirra::audio {

inline constexpr const char* kTranscriptEvent = "lirra://transcript";

struct WorkerPorts {
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<platform::KeyboardFactory> keyboard;
  std::shared_ptr<platform::Clipboard> clipboard;
  // Shows each change of `busy` (the setup routine: the page event and the pill rule).
  std::function<void(const Status&)> show_status;
};

// The worker's only waits of its own are those of delivery.
using WorkerTimings = DeliveryTimings;

// The thread body. Handles phrases one at a time in the order they arrive, keeping `busy` on for
// each, and reports every failure as one line on "lirra://log". Returns when the phrase channel
// closes. Every port must be set.
void transcription_worker(PhraseReceiver phrases, shell::App& app, std::shared_ptr<Engine> engine,
                          std::shared_ptr<SharedState> shared, WorkerPorts ports,
                          WorkerTimings timings = {});

}  // namespace lirra::audio
