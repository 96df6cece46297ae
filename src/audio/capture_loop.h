#pragma once

// The capture loop: takes the microphone's chunks, reports the level to the pages and cuts the
// audio into phrases for the transcription worker, by loudness in continuous mode and by the
// `recording` flag in push-to-talk and toggle mode.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "audio/microphone.h"
#include "audio/segment.h"
#include "audio/shared_state.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::audio {

inline constexpr const char* kLevelEvent = "lirra://level";

struct CaptureTimings {
  std::chrono::milliseconds chunk_wait{100};
  // Level events go out at most this often.
  std::chrono::milliseconds level_interval{80};
  // Read once when the loop starts and once per chunk; tests step it by hand.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// The body of the capture loop thread. Ends when `stop` is seen after a chunk or a wait, or when
// the chunk channel closes; a phrase still buffered then is dropped without a word.
void capture_loop(ChunkReceiver chunks, PhraseSender phrases, shell::App& app,
                  std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SharedState> shared,
                  CaptureTimings timings = {});

// Hands the buffered phrase to the worker when it lasts at least a quarter second, else drops it
// as a blip; either way with an activity line, and the buffer is left empty.
void flush_segment(shell::App& app, std::vector<float>& buffer, std::uint32_t sample_rate,
                   const PhraseSender& phrases);

// Sends "lirra://level" with `level` as a JSON number, null when it is not finite.
Result<> emit_level(shell::App& app, float level);

}  // namespace lirra::audio
