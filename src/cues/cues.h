#pragma once

// The cue state: what the settings say about cues, and the last activity state reported.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/config.h"
#include "platform/audio_output.h"

namespace lirra {

struct Cues {
  explicit Cues(std::shared_ptr<platform::AudioOutput> audio_output = nullptr)
      : output(std::move(audio_output)) {}

  const std::shared_ptr<platform::AudioOutput> output;  // where cue threads open their sound
  std::mutex device_mutex;                              // the cue-device mutex
  std::optional<std::string> device;  // output for cues; none = system default output
  std::atomic<float> volume{1.0f};    // already limited to 0..1
  std::atomic<bool> active{false};    // the last activity state reported
  std::atomic<bool> play_cues{true};
  std::atomic<CueSound> sound{CueSound::Glass};

  std::optional<std::string> device_copy() {
    std::lock_guard lock(device_mutex);
    return device;
  }
};

}  // namespace lirra
