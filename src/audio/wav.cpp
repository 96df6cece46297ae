/*
 * Turns a phrase into a 16-bit mono PCM WAV file at the target rate. `resample_to_16k` brings the
 * segment to kTargetSampleRate by linear interpolation, and `to_pcm16` clamps and scales each
 * float. `build_wav` writes the RIFF header with the data size, then the samples as little-endian
 * pairs converted in blocks.
 */
#include "audio/wav.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace lirra::audio {
namespace {

// The saturating float-to-count conversion: negative and not-a-number give 0.
std::size_t to_count(float value) {
  // Written as a negation, so NaN, for which every comparison is false, also gives 0.
  if (!(value > 0.0f)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

void append_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

void append_header(std::string& out, std::uint32_t data_size) {
  constexpr std::uint16_t kBitsPerSample = 16;
  constexpr std::uint16_t kBlockAlign = kBitsPerSample / 8;
  out.append("RIFF");
  // The RIFF size counts everything after this field: the 36 header bytes that follow plus the
  // data.
  append_u32(out, 36u + data_size);
  out.append("WAVEfmt ");
  append_u32(out, 16);  // format chunk size
  append_u16(out, 1);   // PCM
  append_u16(out, 1);   // mono
  append_u32(out, kTargetSampleRate);
  // Byte rate: the sample rate times 2 bytes per mono 16-bit sample.
  append_u32(out, kTargetSampleRate * kBlockAlign);
  append_u16(out, kBlockAlign);
  append_u16(out, kBitsPerSample);
  out.append("data");
  append_u32(out, data_size);
}

// Converted a block at a time on the stack, so the reserved buffer is filled by plain appends.
void append_samples(std::string& out, std::span<const float> samples) {
  constexpr std::size_t kBlock = 4096;
  std::array<char, kBlock * 2> block;
  for (std::size_t start = 0; start < samples.size(); start += kBlock) {
    const std::size_t count = std::min(kBlock, samples.size() - start);
    for (std::size_t k = 0; k < count; ++k) {
      // Cast to unsigned so the shifts take the two's-complement bytes; -1 becomes 0xFFFF.
      const auto value = static_cast<std::uint16_t>(to_pcm16(samples[start + k]));
      block[2 * k] = static_cast<char>(value & 0xff);
      block[2 * k + 1] = static_cast<char>(value >> 8);
    }
    out.append(block.data(), 2 * count);
  }
}

}  // namespace

std::vector<float> resample_to_16k(const Segment& segment) {
  const std::vector<float>& in = segment.samples;
  // An empty segment, or one already at the target rate, is returned as a copy.
  if (in.empty() || segment.sample_rate == kTargetSampleRate) return in;

  const std::size_t n = in.size();
  const float ratio =
      static_cast<float>(kTargetSampleRate) / static_cast<float>(segment.sample_rate);
  // For example, 48000 samples at 48 kHz give a ratio of 1/3 and m = 16000.
  const std::size_t m = to_count(std::round(static_cast<float>(n) * ratio));

  std::vector<float> out;
  out.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    // Output j reads input position j/ratio. From 44100 Hz, j=1 reads 2.75625: i=2, blended 0.756
    // of the way toward in[3].
    const float position = static_cast<float>(j) / ratio;
    // The position is never negative, so truncation is the floor.
    const auto i = static_cast<std::size_t>(position);
    const float a = i < n ? in[i] : 0.0f;
    // The last input sample has no right neighbour, so it is held.
    const float b = i + 1 < n ? in[i + 1] : a;
    const float scaled = (b - a) * (position - static_cast<float>(i));
    out.push_back(scaled + a);
  }
  return out;
}

std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  // Scaled by 32767, so -1.0 gives -32767 and never -32768; the cast truncates toward zero.
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

std::string build_wav(std::span<const float> samples_16k) {
  // Two bytes per sample, written into both size fields of the header.
  const auto data_size = static_cast<std::uint32_t>(samples_16k.size() * 2);
  std::string wav;
  wav.reserve(kWavHeaderSize + 2 * samples_16k.size());
  append_header(wav, data_size);
  append_samples(wav, samples_16k);
  return wav;
}

}  // namespace lirra::audio
