#pragma once

// A default playback device for tests: a mute flag and a master volume that the endpoints it
// hands out read and change. Any step can be made to fail, and the next call of a chosen step can
// be made to wait until the test releases it. Every call is recorded. Usable from several threads.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/endpoint_volume.h"

namespace lirra::platform {

class FakeEndpointVolumeProvider : public EndpointVolumeProvider {
 public:
  enum class Step { Open, GetMute, GetVolume, SetMute, SetVolume };

  struct Call {
    Step step;
    float value = 0;  // what a set call asked for (a mute as 1 or 0)
    bool operator==(const Call&) const = default;
  };

  struct Device {
    bool muted = false;
    float volume = 1.0f;
    bool operator==(const Device&) const = default;
  };

  struct State;

  FakeEndpointVolumeProvider();
  ~FakeEndpointVolumeProvider() override;

  Device device() const;
  void set_device(Device device);

  // Every call of `step` fails while set.
  void set_failing(Step step, bool failing = true);
  // The next call of `step` waits (before it does anything) until `release` is called.
  void block_next(Step step);
  bool wait_until_blocked(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void release();

  std::vector<Call> calls() const;
  // Waits until the device reads `device`.
  bool wait_for_device(Device device,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  Result<std::unique_ptr<EndpointVolume>> default_render_endpoint() override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lirra::platform
