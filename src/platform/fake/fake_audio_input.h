#pragma once

// An audio input for tests. The test lists devices, picks the default, scripts failures and
// drives an open stream: it pushes buffers through the stream's data callback and fires its error
// callback. Like a real input, each stream calls back on a thread of its own, and dropping the
// stream waits for that thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace lirra::platform {

class FakeInputStream;

class FakeInputDevice : public InputDevice {
 public:
  // A device whose `name` cannot be read reports `name` nowhere.
  explicit FakeInputDevice(std::string name, InputConfig config = {}, bool name_readable = true);
  ~FakeInputDevice() override;

  Result<std::string> name() const override;
  Result<InputConfig> default_input_config() override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                          DataCallback data,
                                                          ErrorCallback error) override;

  // Scripting; an empty text clears the failure.
  void set_config(InputConfig config);
  void fail_config(std::string error);
  void fail_build(std::string error);
  void fail_play(std::string error);

  // Waits until a stream of this device plays; false after `timeout`.
  bool wait_until_playing(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until no stream of this device plays any more.
  bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool playing() const;
  // Streams built on this device so far, and how many of them are alive.
  int streams_built() const;
  int streams_alive() const;
  // Every buffer length its streams were asked for after they were built, in order.
  std::vector<std::chrono::microseconds> buffer_lengths() const;

  // Run the playing stream's callbacks on its thread and return once they have run; false when no
  // stream plays, when the callback is of another format, or when the stream was dropped first.
  bool push(std::vector<float> buffer);
  bool push(std::vector<std::int16_t> buffer);
  bool push(std::vector<std::uint16_t> buffer);
  // Calls the error callback `times` times in a row.
  bool fire_error(const std::string& error, int times = 1);

 private:
  friend class FakeInputStream;
  struct Streams;

  template <class Sample>
  bool push_samples(std::vector<Sample> buffer);

  const std::string name_;
  const bool name_readable_;
  mutable std::mutex mutex_;
  InputConfig config_;
  std::string config_error_;
  std::string build_error_;
  std::string play_error_;
  std::shared_ptr<Streams> streams_;
};

class FakeAudioInput : public AudioInput {
 public:
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override;
  std::shared_ptr<InputDevice> default_input_device() override;

  void set_devices(std::vector<std::shared_ptr<FakeInputDevice>> devices);
  void set_default(std::shared_ptr<FakeInputDevice> device);  // none: no default input
  void fail_listing(std::string error);                       // empty: listing works again

  // How often the device list and the default device were asked for.
  int listings() const;
  int default_lookups() const;
  // Waits until the default device has been asked for `count` times in all.
  bool wait_for_default_lookups(int count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeInputDevice>> devices_;
  std::shared_ptr<FakeInputDevice> default_;
  std::string listing_error_;
  int listings_ = 0;
  int default_lookups_ = 0;
};

}  // namespace lirra::platform
