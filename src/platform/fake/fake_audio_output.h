#pragma once

// An audio output for tests. It plays nothing: it records which device each stream opened on,
// the volume the player had when the sound was queued and the decoded sound, and a "play" takes
// the sound's real length (times a scale) so that waiting on a cue thread means something. Plays
// can also be held until the test lets them end. Usable from several threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_output.h"

namespace lirra::platform {

struct FakeOutputDeviceSpec {
  std::string label;                // how the records name the device
  std::optional<std::string> name;  // none: reading the name fails
  bool opens = true;                // false: opening a stream on it fails
  bool player_fails = false;        // true: the stream cannot create a player
};

struct FakePlay {
  std::string device;                       // label of the device the stream opened on
  std::optional<float> volume_when_queued;  // none: no volume had been set yet
  DecodedSound sound;
  bool finished = false;
};

class FakeAudioOutput : public AudioOutput {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  FakeAudioOutput();
  ~FakeAudioOutput() override;

  // The devices as the enumeration lists them, and which of them is the default (none: the
  // system has no default output).
  void set_devices(std::vector<FakeOutputDeviceSpec> devices,
                   std::optional<std::size_t> default_index);
  void set_enumeration_fails(bool fails);
  // A play lasts the sound's length times this.
  void set_time_scale(double scale);
  // While held, every play waits in `sleep_until_end` until released.
  void hold_plays();
  void release_plays();
  // Called on the cue thread as each sound is queued, before its play begins.
  void set_on_queue(std::function<void(const FakePlay&)> hook);

  std::vector<FakePlay> plays() const;
  // Labels of the devices streams were opened on, in order (successful opens only).
  std::vector<std::string> opened() const;
  std::size_t open_streams() const;
  bool wait_for_plays(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until no stream is open and every play has ended.
  bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  Result<std::vector<std::shared_ptr<OutputDevice>>> output_devices() override;
  std::shared_ptr<OutputDevice> default_output_device() override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lirra::platform
