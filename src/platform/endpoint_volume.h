#pragma once

// Mute state and master volume of the system's default playback device.

#include <memory>

#include "util/result.h"

namespace lirra::platform {

class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  virtual Result<bool> muted() = 0;
  // The master volume as a scalar from 0 to 1.
  virtual Result<float> master_volume() = 0;
  virtual Result<> set_muted(bool muted) = 0;
  virtual Result<> set_master_volume(float volume) = 0;
};

class EndpointVolumeProvider {
 public:
  virtual ~EndpointVolumeProvider() = default;
  // The device that is the default playback device now; it is not remembered.
  virtual Result<std::unique_ptr<EndpointVolume>> default_render_endpoint() = 0;
};

}  // namespace lirra::platform
