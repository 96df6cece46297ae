#pragma once

// A phrase on its way to the speech server: resampled to 16 kHz, written as a 16-bit mono WAV
// file in memory (audio/transcription_request.h sends it).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/segment.h"

namespace lirra::audio {

inline constexpr std::uint32_t kTargetSampleRate = 16000;
inline constexpr std::size_t kWavHeaderSize = 44;

// Linear interpolation to 16 kHz in 32-bit float arithmetic, step for step, so that every build
// produces the same samples. A phrase already at 16 kHz, or an empty one, is copied unchanged.
std::vector<float> resample_to_16k(const Segment& segment);

// Clamped to -1..1 and scaled by 32767, truncated toward zero; not-a-number gives 0.
std::int16_t to_pcm16(float sample);

// A 44-byte header for 16 kHz mono 16-bit PCM, then the samples, all little endian.
std::string build_wav(std::span<const float> samples_16k);

}  // namespace lirra::audio
