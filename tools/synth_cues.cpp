// Synthesises the four cue sounds and writes them as a C++ source that embeds each one as a
// complete WAV file: a soft glass chime (two notes, rising to start and falling to stop) and a
// short click. Usage: synth-cues <output.cpp>
//
// Every sound is 16-bit PCM at 44,100 Hz behind the canonical 44-byte header and is scaled so
// that its loudest sample is exactly 9,830 (0.3 of full scale); the player's volume scales it
// further.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kSampleRate = 44100;
constexpr int kPeak = 9830;

// Interleaved samples before scaling.
struct Signal {
  std::uint16_t channels = 1;
  std::vector<double> samples;

  std::size_t frames() const { return samples.size() / channels; }
};

struct Note {
  double frequency;  // Hz
  double onset;      // s
  double pan;        // -1 left .. 1 right
};

double seconds(std::size_t frame) { return static_cast<double>(frame) / kSampleRate; }

// A short raised-cosine rise so that no sound starts with a step.
double attack(double t, double length) {
  if (t >= length) return 1.0;
  return 0.5 - 0.5 * std::cos(std::numbers::pi * t / length);
}

// Brings the last few milliseconds down to silence so the sound never ends on a step.
void fade_out(Signal& signal, double length) {
  const std::size_t frames = signal.frames();
  const auto fade_frames = static_cast<std::size_t>(length * kSampleRate);
  for (std::size_t i = 0; i < fade_frames && i < frames; ++i) {
    const std::size_t frame = frames - 1 - i;
    const double gain = attack(seconds(i), length);
    for (std::uint16_t c = 0; c < signal.channels; ++c) {
      signal.samples[frame * signal.channels + c] *= gain;
    }
  }
}

// A struck glass: a fundamental with two inharmonic partials that die away faster than it.
double glass_voice(double frequency, double t) {
  if (t < 0) return 0.0;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const double body = std::sin(kTwoPi * frequency * t) * std::exp(-t / 0.16);
  const double ring = 0.25 * std::sin(kTwoPi * frequency * 2.76 * t) * std::exp(-t / 0.07);
  const double shimmer = 0.06 * std::sin(kTwoPi * frequency * 5.40 * t) * std::exp(-t / 0.035);
  return attack(t, 0.004) * (body + ring + shimmer);
}

Signal glass_chime(std::size_t frames, const std::vector<Note>& notes) {
  Signal signal{2, std::vector<double>(frames * 2, 0.0)};
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const double t = seconds(frame);
    for (const Note& note : notes) {
      const double voice = glass_voice(note.frequency, t - note.onset);
      signal.samples[frame * 2] += voice * (1.0 - note.pan) * 0.5;
      signal.samples[frame * 2 + 1] += voice * (1.0 + note.pan) * 0.5;
    }
  }
  fade_out(signal, 0.03);
  return signal;
}

// A tick: a damped tone with a little deterministic noise at its front edge.
Signal click(std::size_t frames, double frequency) {
  Signal signal{1, std::vector<double>(frames, 0.0)};
  std::uint32_t noise_state = 0x2545f491u;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const double t = seconds(frame);
    noise_state = noise_state * 1664525u + 1013904223u;
    const double noise = static_cast<double>(noise_state >> 8) / double(1u << 24) * 2.0 - 1.0;
    const double tone = std::sin(2.0 * std::numbers::pi * frequency * t) * std::exp(-t / 0.012);
    const double burst = 0.4 * noise * std::exp(-t / 0.002);
    signal.samples[frame] = attack(t, 0.0005) * (tone + burst);
  }
  fade_out(signal, 0.01);
  return signal;
}

// Scales the signal so that its loudest sample lands exactly on the peak, as a positive value.
std::vector<std::int16_t> to_pcm(const Signal& signal) {
  double loudest = 0.0;
  for (double sample : signal.samples) {
    if (std::abs(sample) > std::abs(loudest)) loudest = sample;
  }
  const double scale = kPeak / loudest;  // negative when the loudest sample is negative
  std::vector<std::int16_t> pcm;
  pcm.reserve(signal.samples.size());
  for (double sample : signal.samples) {
    const long value = std::clamp(std::lround(sample * scale), -long{kPeak}, long{kPeak});
    pcm.push_back(static_cast<std::int16_t>(value));
  }
  return pcm;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
  }
}

void put_tag(std::vector<std::uint8_t>& out, const char* tag) {
  out.insert(out.end(), tag, tag + 4);
}

std::vector<std::uint8_t> wav_file(std::uint16_t channels, const std::vector<std::int16_t>& pcm) {
  const auto data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  const auto block_align = static_cast<std::uint16_t>(channels * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  put_tag(out, "RIFF");
  put_u32(out, 36 + data_bytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // linear PCM
  put_u16(out, channels);
  put_u32(out, kSampleRate);
  put_u32(out, kSampleRate * block_align);
  put_u16(out, block_align);
  put_u16(out, 16);
  put_tag(out, "data");
  put_u32(out, data_bytes);
  for (std::int16_t sample : pcm) put_u16(out, static_cast<std::uint16_t>(sample));
  return out;
}

struct Sound {
  const char* name;  // the accessor's name in the generated source
  Signal signal;
};

void write_array(std::ostream& out, const Sound& sound) {
  const std::vector<std::uint8_t> bytes = wav_file(sound.signal.channels, to_pcm(sound.signal));
  out << "alignas(4) constexpr std::uint8_t " << sound.name << "_bytes[" << bytes.size() << "] = {";
  char hex[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    std::snprintf(hex, sizeof hex, " 0x%02x,", bytes[i]);
    out << hex;
  }
  out << "\n};\n\n";
}

std::string generated_source(const std::vector<Sound>& sounds) {
  std::ostringstream out;
  out << "// Generated by synth-cues at build time; do not edit.\n\n"
         "#include \"cues/cue_sounds.h\"\n\n"
         "namespace lirra::cues {\n"
         "namespace {\n\n";
  for (const Sound& sound : sounds) write_array(out, sound);
  out << "}  // namespace\n\n";
  for (const Sound& sound : sounds) {
    out << "std::span<const std::uint8_t> " << sound.name << "() { return " << sound.name
        << "_bytes; }\n";
  }
  out << "\n}  // namespace lirra::cues\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: synth-cues <output.cpp>\n");
    return 2;
  }
  // E6 and B6: a fifth apart, soft enough for a sound heard many times a day.
  constexpr double kLow = 1318.51;
  constexpr double kHigh = 1975.53;
  const std::vector<Sound> sounds = {
      {"glass_start_wav", glass_chime(18963, {{kLow, 0.0, -0.3}, {kHigh, 0.11, 0.3}})},
      {"glass_stop_wav", glass_chime(19845, {{kHigh, 0.0, 0.3}, {kLow, 0.11, -0.3}})},
      {"click_start_wav", click(3969, 2400.0)},
      {"click_stop_wav", click(3969, 1600.0)},
  };
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << generated_source(sounds);
  file.close();
  if (!file) {
    std::fprintf(stderr, "synth-cues: cannot write %s\n", argv[1]);
    std::remove(argv[1]);  // never leave a half-written source that looks up to date
    return 1;
  }
  return 0;
}
