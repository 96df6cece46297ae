#pragma once

#include <mutex>
#include <optional>

#include "playback/ducking_mode.h"

namespace lirra {

// What one duck changed, so that it can be undone.
struct SavedVolume {
  float volume = 1.0f;  // master volume scalar before the duck
  DuckingMode mode = DuckingMode::Off;
  bool muted = false;  // mute state before the duck
};

// Empty while nothing is ducked; a second duck is never stacked on the first.
struct DuckingState {
  std::mutex mutex;
  std::optional<SavedVolume> saved;
};

}  // namespace lirra
