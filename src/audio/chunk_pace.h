#pragma once

// How long the microphone's buffers are while listening. Short ones (10 ms) while a phrase can
// end or a page shows the level: the release of a phrase is handed over with the next chunk,
// continuous mode weighs each chunk's loudness, and the level goes out every 80 ms. Long ones
// otherwise, so that listening in silence wakes the sound server and the program ten times a
// second instead of a hundred.

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/audio_input.h"

namespace lirra::audio {

class ChunkPace {
 public:
  static constexpr std::chrono::milliseconds kPrompt{10};
  static constexpr std::chrono::milliseconds kRelaxed{100};

  // The supervisor, for the stream it has just started (which delivers prompt buffers), and
  // before it drops that stream.
  void attach(platform::InputStream& stream);
  void detach();

  // The controller, for every change of `recording`: a recording wants prompt chunks at once.
  void set_recording(bool recording);
  // The capture loop, after each chunk: whether it still needs prompt chunks without a
  // recording (continuous mode, a phrase not handed over yet, a page showing the level).
  void set_loop_needs_prompt(bool needed);

  // Whether the stream was last asked for prompt chunks; none while no stream runs.
  std::optional<bool> prompt() const;

 private:
  void apply();  // with the mutex held

  mutable std::mutex mutex_;
  platform::InputStream* stream_ = nullptr;
  bool prompt_now_ = true;  // what the stream delivers, as far as it was asked
  bool recording_ = false;
  bool loop_needs_ = true;  // until the capture loop has had a chunk
};

}  // namespace lirra::audio
