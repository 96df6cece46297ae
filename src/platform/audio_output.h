#pragma once

// Audio output: the system's output devices, and a player that plays a decoded WAV sound at a
// linear volume and lets its caller wait until the sound has played to its end.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace lirra::platform {

// Interleaved signed 16-bit samples.
struct DecodedSound {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 44100;
  std::vector<std::int16_t> samples;
};

// Reads a RIFF/WAVE file of linear 16-bit PCM held in memory.
Result<DecodedSound> decode_wav(std::span<const std::uint8_t> bytes);

class Player {
 public:
  virtual ~Player() = default;
  // Linear gain: 1 plays the sound as stored, 0 silences it (it still takes its length).
  virtual void set_volume(float volume) = 0;
  virtual Result<> append(const DecodedSound& sound) = 0;
  // Blocks until everything appended has played.
  virtual void sleep_until_end() = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;  // closes the output
  virtual Result<std::unique_ptr<Player>> create_player() = 0;
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<std::unique_ptr<OutputStream>> open() = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // The devices that can play, in the audio server's order.
  virtual Result<std::vector<std::shared_ptr<OutputDevice>>> output_devices() = 0;
  // None when the system has no default output.
  virtual std::shared_ptr<OutputDevice> default_output_device() = 0;
};

}  // namespace lirra::platform
