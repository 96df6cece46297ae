#pragma once

// Audio device input: the system's input devices, their default configuration, and input streams
// whose callbacks run on the audio input's own thread, never on the caller's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace lirra::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

constexpr std::string_view short_name(SampleFormat format) {
  constexpr std::string_view kNames[] = {"I8",  "I16", "I32", "I64", "U8",
                                         "U16", "U32", "U64", "F32", "F64"};
  return kNames[static_cast<int>(format)];
}

struct InputConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  SampleFormat format = SampleFormat::F32;
};

// Each call receives one device buffer of interleaved samples.
using F32Callback = std::function<void(std::span<const float>)>;
using I16Callback = std::function<void(std::span<const std::int16_t>)>;
using U16Callback = std::function<void(std::span<const std::uint16_t>)>;
using DataCallback = std::variant<F32Callback, I16Callback, U16Callback>;

// Whether `data` holds the callback for samples of `format`; no callback takes the other formats.
inline bool callback_takes(SampleFormat format, const DataCallback& data) {
  switch (format) {
    case SampleFormat::F32:
      return std::holds_alternative<F32Callback>(data);
    case SampleFormat::I16:
      return std::holds_alternative<I16Callback>(data);
    case SampleFormat::U16:
      return std::holds_alternative<U16Callback>(data);
    default:
      return false;
  }
}
// A lost device or a failed stream; the text describes it.
using ErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
 public:
  // Stops the stream and releases the device; no callback of the stream runs once it returns.
  virtual ~InputStream() = default;
  virtual Result<> play() = 0;
  // Asks the running stream for device buffers of about `length` from now on: longer ones wake
  // the program less often, shorter ones bring the sound sooner. No audio is lost or delivered
  // twice at the change. Does not wait for the device to take it up.
  virtual Result<> set_buffer_length(std::chrono::microseconds length) = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<std::string> name() const = 0;
  // Fails for a device that cannot capture.
  virtual Result<InputConfig> default_input_config() = 0;
  // `data` holds the callback of `config.format`. Asks for small device buffers (about 10 ms) so
  // that chunks arrive promptly, until the stream is asked for others.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                  DataCallback data,
                                                                  ErrorCallback error) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // The devices that can capture, in the audio server's order.
  virtual Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
  // None when the system has no default input.
  virtual std::shared_ptr<InputDevice> default_input_device() = 0;
};

}  // namespace lirra::platform
