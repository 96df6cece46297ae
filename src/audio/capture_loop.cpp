/*
 * Runs the capture thread: each chunk is received with a bounded wait, measured for loudness,
 * reported as a throttled level and passed to a `PhraseCutter`. The cutter buffers samples and
 * decides when a phrase ends: by loudness and trailing silence in continuous mode, or by the
 * `recording` flag going off otherwise. It hands the finished buffer to `flush_segment`. That
 * function drops anything shorter than a quarter second and sends the rest as a `Segment`. After
 * each chunk the loop tells the shared pace whether it still needs prompt chunks.
 */
#include "audio/capture_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "audio/activity_log.h"
#include "util/fatal.h"
#include "util/json_text.h"

namespace lirra::audio {
namespace {

// Root mean square in 32-bit floats; 0 for an empty chunk.
float loudness_of(const Chunk& chunk) {
  if (chunk.empty()) return 0.0f;
  float sum = 0.0f;
  for (const float sample : chunk) sum += sample * sample;
  // For a chunk {0.3, -0.4}: the sum is 0.25, divided by 2 gives 0.125, and the square root is
  // about 0.354.
  return std::sqrt(sum / static_cast<float>(chunk.size()));
}

float level_of(float loudness) {
  // The loudness is scaled by 8 and capped at 1: 0.05 gives 0.4, 0.2 gives 1.6, which is capped to
  // 1.0. A NaN shows as full level.
  const float scaled = loudness * 8.0f;
  return std::isnan(scaled) ? 1.0f : std::min(scaled, 1.0f);
}

// Fixed-point with `decimals` digits, correctly rounded from the float's exact value (glibc's
// printf rounds exactly, ties to even).
std::string seconds_text(float seconds, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(seconds));
  return text;
}

// What the loop remembers between chunks about the phrase being cut.
class PhraseCutter {
 public:
  PhraseCutter(shell::App& app, const PhraseSender& phrases) : app_(app), phrases_(phrases) {}

  // A recorded phrase waits for the first chunk after the recording to be handed over.
  bool holds_recording() const { return was_recording_; }

  void take(const Chunk& chunk, float loudness, std::uint32_t rate, bool recording,
            const Config& settings) {
    if (settings.mode == Mode::Continuous) {
      cut_by_loudness(chunk, loudness, rate, settings);
    } else {
      cut_by_recording(chunk, rate, recording);
    }
  }

 private:
  void cut_by_loudness(const Chunk& chunk, float loudness, std::uint32_t rate,
                       const Config& settings) {
    // Higher sensitivity lowers the threshold linearly: sensitivity 0 gives 0.03, 1 gives 0.004,
    // and the default 0.6 gives 0.0144.
    const float sensitivity = std::clamp(settings.vad_sensitivity, 0.0f, 1.0f);
    const float scaled = 0.026f * sensitivity;
    const float threshold = 0.03f - scaled;
    if (loudness > threshold) {
      append(chunk);
      in_speech_ = true;
      silence_ = 0;
    } else if (in_speech_) {
      // Quiet chunks before any speech are not buffered at all; only quiet after speech counts
      // toward the silence limit.
      append(chunk);  // the pause belongs to the phrase
      silence_ += chunk.size();
      // The limit is computed in 64 bits so a large `silence_ms` cannot overflow: 16000 Hz and 700
      // ms give 11200 samples. With 0 ms, the first quiet chunk after speech ends the phrase.
      const std::uint64_t limit = std::uint64_t{rate} * settings.silence_ms / 1000;
      if (silence_ >= limit) {
        flush(rate);
        silence_ = 0;
        in_speech_ = false;
      }
    }
    // A continuous phrase is forced out past 20 seconds (320000 samples at 16000 Hz), even while
    // speech goes on.
    if (buffer_.size() > std::uint64_t{rate} * 20) {
      silence_ = 0;
      in_speech_ = false;
      flush(rate);
    }
  }

  void cut_by_recording(const Chunk& chunk, std::uint32_t rate, bool recording) {
    if (recording) {
      append(chunk);
      was_recording_ = true;
      // A recording longer than 30 seconds is cut into pieces. `was_recording_` stays set, so the
      // remainder is still flushed on release.
      if (buffer_.size() > std::uint64_t{rate} * 30) flush(rate);
      return;
    }
    // The phrase goes out on the first chunk that arrives after the flag turned off, not at the
    // moment of release.
    if (was_recording_) flush(rate);
    was_recording_ = false;
  }

  void append(const Chunk& chunk) { buffer_.insert(buffer_.end(), chunk.begin(), chunk.end()); }
  void flush(std::uint32_t rate) { flush_segment(app_, buffer_, rate, phrases_); }

  shell::App& app_;
  // A reference to the loop's own sender, which is created before the cutter and outlives it.
  const PhraseSender& phrases_;
  std::vector<float> buffer_;
  bool in_speech_ = false;
  std::uint64_t silence_ = 0;  // samples since the last speech chunk
  bool was_recording_ = false;
};

}  // namespace

void capture_loop(ChunkReceiver chunks, PhraseSender phrases, shell::App& app,
                  std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SharedState> shared,
                  CaptureTimings timings) {
  name_this_thread("capture");
  PhraseCutter cutter(app, phrases);
  auto last_level = timings.clock();
  for (;;) {
    Chunk chunk;
    const auto received =
        chunks.recv_until(std::chrono::steady_clock::now() + timings.chunk_wait, chunk);
    if (received == RecvStatus::Closed) return;
    // Checked before the timeout case, so a stop is noticed even while no chunks arrive.
    if (stop->load()) return;  // a buffered phrase is dropped with the chunk
    if (received == RecvStatus::Timeout) continue;

    // The chunk's rate and recording flag are read together, before its level goes out.
    const std::uint32_t rate = std::max<std::uint32_t>(shared->sample_rate.load(), 1);
    const bool recording = shared->recording.load();
    const float loudness = loudness_of(chunk);
    const auto now = timings.clock();
    if (now - last_level >= timings.level_interval) {
      (void)emit_level(app, level_of(loudness));
      last_level = now;
    }
    // One settings snapshot per chunk, so a settings change takes effect from the next chunk.
    const Config settings = shared->config_snapshot();
    cutter.take(chunk, loudness, rate, recording, settings);
    // Prompt chunks stay wanted in continuous mode, while a recorded phrase still waits for its
    // handover, or while the app reports showing current values.
    shared->pace.set_loop_needs_prompt(settings.mode == Mode::Continuous ||
                                       cutter.holds_recording() || app.shows_current_values());
  }
}

void flush_segment(shell::App& app, std::vector<float>& buffer, std::uint32_t sample_rate,
                   const PhraseSender& phrases) {
  const float rate = static_cast<float>(sample_rate);
  // A quarter second of samples: 4000 at 16000 Hz.
  const auto minimum = static_cast<std::size_t>(rate * 0.25f);
  const float seconds = static_cast<float>(buffer.size()) / rate;
  if (buffer.size() < minimum) {
    // An empty buffer is cleared without any activity line.
    if (!buffer.empty()) {
      emit_log(app, "Ignored a " + seconds_text(seconds, 2) + "s blip (too short).");
    }
    buffer.clear();
    return;
  }
  // `std::exchange` moves the samples into the segment and leaves `buffer` empty for the next
  // phrase.
  Segment segment{std::exchange(buffer, {}), sample_rate};
  emit_log(app, "Captured " + seconds_text(seconds, 1) + "s — transcribing…");
  (void)phrases.send(std::move(segment));
}

Result<> emit_level(shell::App& app, float level) {
  return app.emit(kLevelEvent, json_text::number_f32(level));
}

}  // namespace lirra::audio
