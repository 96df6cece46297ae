#include "cues/cues.h"

#include "cues/cue_sounds.h"
#include "util/fatal.h"

namespace lirra {
namespace cues {
namespace {

using platform::AudioOutput;
using platform::OutputDevice;
using platform::OutputStream;

std::unique_ptr<OutputStream> open_device(OutputDevice& device) {
  auto stream = device.open();
  if (!stream) return nullptr;
  return std::move(stream).value();
}

// The first enumerated device that opens, among those named exactly `name` when one is given.
// Names are read only to filter, and a name that cannot be read never matches.
std::unique_ptr<OutputStream> open_first(AudioOutput& output,
                                         const std::optional<std::string>& name) {
  auto devices = output.output_devices();
  if (!devices) return nullptr;
  for (const auto& device : devices.value()) {
    if (!device) continue;
    if (name) {
      const auto device_name = device->name();
      if (!device_name || device_name.value() != *name) continue;
    }
    if (auto stream = open_device(*device)) return stream;
  }
  return nullptr;
}

// A named device when one of that exact name opens, else the default output, else (when the
// default exists but will not open) the first device that does.
std::unique_ptr<OutputStream> open_output(AudioOutput& output,
                                          const std::optional<std::string>& device) {
  if (device) {
    if (auto stream = open_first(output, device)) return stream;
  }
  const auto default_device = output.default_output_device();
  if (!default_device) return nullptr;
  if (auto stream = open_device(*default_device)) return stream;
  return open_first(output, std::nullopt);
}

CueRequest request_from(Cues& state, bool start) {
  CueRequest request;
  request.output = state.output;
  request.volume = state.volume.load(std::memory_order_relaxed);
  request.sound = sound_for(state.sound.load(std::memory_order_relaxed), start);
  request.device = state.device_copy();
  return request;
}

}  // namespace

std::span<const std::uint8_t> sound_for(CueSound pair, bool start) {
  if (pair == CueSound::Click) return start ? click_start_wav() : click_stop_wav();
  return start ? glass_start_wav() : glass_stop_wav();
}

CueThread play(CueRequest request) {
  return CueThread(spawn_thread([request = std::move(request)] {
    try {
      play_blocking(request);
    } catch (...) {
      // A cue that cannot be played is silence, nothing more.
    }
  }));
}

void play_blocking(const CueRequest& request) {
  if (!request.output) return;
  const std::unique_ptr<OutputStream> stream = open_output(*request.output, request.device);
  if (!stream) return;
  auto created = stream->create_player();
  if (!created) return;
  const std::unique_ptr<platform::Player> player = std::move(created).value();
  if (!player) return;
  // Before anything is queued, so that the very first samples already play at the cue volume.
  player->set_volume(request.volume);
  const auto sound = platform::decode_wav(request.sound);
  if (!sound) return;
  if (!player->append(sound.value())) return;
  player->sleep_until_end();
  // The player is destroyed before the stream it feeds (reverse order of declaration).
}

void test_cue(Cues& cues) { play(request_from(cues, true)); }

}  // namespace cues

std::optional<cues::CueThread> Cues::set_active(bool on) {
  const bool was = active.exchange(on);
  if (was == on) return std::nullopt;
  if (!play_cues.load(std::memory_order_relaxed)) return std::nullopt;
  return cues::play(cues::request_from(*this, on));
}

}  // namespace lirra
