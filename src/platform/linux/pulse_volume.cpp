// The default playback device's mute and master volume on PulseAudio: the default sink, with the
// master volume as its loudest channel over PA_VOLUME_NORM. Setting it scales every channel by
// the same factor, so the balance between them is kept.

#include <cmath>
#include <utility>

#include "platform/endpoint_volume.h"
#include "platform/linux/adapters.h"
#include "platform/linux/pulse_loop.h"

namespace lirra::platform::pulse {
namespace {

// A sink set above 100% reads above 1, so that putting back what was read restores it exactly.
float scalar_of(const pa_cvolume& volume) {
  return static_cast<float>(pa_cvolume_max(&volume)) / static_cast<float>(PA_VOLUME_NORM);
}

Result<pa_volume_t> volume_of(float scalar) {
  if (!std::isfinite(scalar) || scalar < 0.0f) {
    return fail("invalid master volume " + std::to_string(scalar));
  }
  const double raw = std::round(static_cast<double>(scalar) * PA_VOLUME_NORM);
  return static_cast<pa_volume_t>(std::min(raw, static_cast<double>(PA_VOLUME_MAX)));
}

class PulseEndpointVolume final : public EndpointVolume {
 public:
  PulseEndpointVolume(std::shared_ptr<Loop> loop, std::string sink)
      : loop_(std::move(loop)), sink_(std::move(sink)) {}

  Result<bool> muted() override {
    auto info = sink_info(*loop_, sink_);
    if (!info) return fail(info.error());
    return info.value().muted;
  }

  Result<float> master_volume() override {
    auto info = sink_info(*loop_, sink_);
    if (!info) return fail(info.error());
    return scalar_of(info.value().volume);
  }

  Result<> set_muted(bool muted) override {
    int success = 0;
    return loop_->run(
        [&](pa_context* context) {
          return pa_context_set_sink_mute_by_name(context, sink_.c_str(), muted ? 1 : 0,
                                                  &store_context_success, &success);
        },
        [&] { return success != 0; });
  }

  Result<> set_master_volume(float volume) override {
    auto raw = volume_of(volume);
    if (!raw) return fail(raw.error());
    auto info = sink_info(*loop_, sink_);
    if (!info) return fail(info.error());
    pa_cvolume channels = info.value().volume;
    if (pa_cvolume_max(&channels) == PA_VOLUME_MUTED) {
      pa_cvolume_set(&channels, channels.channels, raw.value());  // no balance left to keep
    } else {
      pa_cvolume_scale(&channels, raw.value());
    }

    int success = 0;
    return loop_->run(
        [&](pa_context* context) {
          return pa_context_set_sink_volume_by_name(context, sink_.c_str(), &channels,
                                                    &store_context_success, &success);
        },
        [&] { return success != 0; });
  }

 private:
  std::shared_ptr<Loop> loop_;
  std::string sink_;
};

class PulseEndpointVolumeProvider final : public EndpointVolumeProvider {
 public:
  Result<std::unique_ptr<EndpointVolume>> default_render_endpoint() override {
    auto sink = default_sink_name(*loop_);
    if (!sink) return fail(sink.error());
    if (sink.value().empty()) return fail("there is no default playback device");
    return std::unique_ptr<EndpointVolume>(
        std::make_unique<PulseEndpointVolume>(loop_, std::move(sink.value())));
  }

 private:
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>("Halvet Lirra volume");
};

}  // namespace
}  // namespace lirra::platform::pulse

namespace lirra::platform::linux_adapters {

std::shared_ptr<EndpointVolumeProvider> make_endpoint_volume() {
  return std::make_shared<pulse::PulseEndpointVolumeProvider>();
}

}  // namespace lirra::platform::linux_adapters
