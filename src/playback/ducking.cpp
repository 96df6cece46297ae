#include "playback/ducking.h"

#include <thread>
#include <utility>

#include "util/fatal.h"

namespace lirra::playback {
namespace {

using platform::EndpointVolume;
using platform::EndpointVolumeProvider;

std::unique_ptr<EndpointVolume> default_endpoint(EndpointVolumeProvider* endpoints) {
  if (!endpoints) return nullptr;
  auto endpoint = endpoints->default_render_endpoint();
  if (!endpoint) return nullptr;
  return std::move(endpoint).value();
}

// Runs `work` on a fresh thread and waits for it; a failure inside the thread gives `failed`.
template <class T, class Work>
T on_own_thread(T failed, Work work) {
  T result = failed;
  std::thread thread = spawn_thread([&result, &work, failed] {
    try {
      result = work();
    } catch (...) {
      result = failed;
    }
  });
  thread.join();
  return result;
}

// Steps 4 to 6 of a duck, for a caller that already holds the ducking-state mutex.
void duck_while_held(DuckingState& state, EndpointVolumeProvider* endpoints, DuckingMode mode) {
  if (state.saved) return;  // never stacked on an earlier duck
  state.saved = on_own_thread(std::optional<SavedVolume>{},
                              [endpoints, mode] { return apply_duck(endpoints, mode); });
}

// Takes the saved value out, so that a restore runs at most once for each duck.
std::optional<SavedVolume> take_saved(DuckingState& state) {
  std::lock_guard lock(state.mutex);
  return std::exchange(state.saved, std::nullopt);
}

}  // namespace

std::optional<SavedVolume> apply_duck(EndpointVolumeProvider* endpoints, DuckingMode mode) {
  const auto endpoint = default_endpoint(endpoints);
  if (!endpoint) return std::nullopt;
  const auto muted = endpoint->muted();
  if (!muted) return std::nullopt;
  const auto volume = endpoint->master_volume();
  if (!volume) return std::nullopt;
  if (mode == DuckingMode::Mute && !endpoint->set_muted(true)) return std::nullopt;
  if (mode == DuckingMode::Duck && !endpoint->set_master_volume(kDuckLevel)) return std::nullopt;
  return SavedVolume{volume.value(), mode, muted.value()};
}

bool restore(EndpointVolumeProvider* endpoints, const SavedVolume& saved) {
  const auto endpoint = default_endpoint(endpoints);
  if (!endpoint) return false;
  switch (saved.mode) {
    case DuckingMode::Mute:
      return endpoint->set_muted(saved.muted).ok();
    case DuckingMode::Duck:
      return endpoint->set_master_volume(saved.volume).ok();
    case DuckingMode::Off:
      break;
  }
  return true;
}

void duck(DuckingState& state, EndpointVolumeProvider* endpoints, DuckingMode mode) {
  if (mode == DuckingMode::Off) return;
  std::lock_guard lock(state.mutex);
  duck_while_held(state, endpoints, mode);
}

void duck_after_cue(cues::CueThread cue, std::shared_ptr<DuckingState> state,
                    std::function<bool()> still_active, DuckingMode mode,
                    std::shared_ptr<EndpointVolumeProvider> endpoints) {
  cue.join();
  if (mode == DuckingMode::Off) return;
  // The re-check and the duck share one hold of the ducking-state mutex. A stop stores its flag
  // before it takes that mutex to take the saved value out, so it either comes first (and the
  // re-check sees dictation inactive) or waits for this duck and then restores it.
  std::lock_guard lock(state->mutex);
  if (!still_active()) return;
  duck_while_held(*state, endpoints.get(), mode);
}

void on_activity_change(const ActivityChange& change, Cues& cues,
                        const std::shared_ptr<DuckingState>& state,
                        const std::shared_ptr<EndpointVolumeProvider>& endpoints) {
  if (change.active) {
    std::optional<cues::CueThread> cue = cues.set_active(true);
    if (change.ducking == DuckingMode::Off) return;  // the cue plays on by itself
    if (cue) {
      spawn_thread([cue = std::move(*cue), state, still_active = change.still_active,
                    mode = change.ducking, provider = endpoints]() mutable {
        try {
          duck_after_cue(std::move(cue), std::move(state), std::move(still_active), mode,
                         std::move(provider));
        } catch (...) {
          // Ducking that fails leaves other audio as it is; nothing is reported.
        }
      }).detach();
      return;
    }
    duck(*state, endpoints.get(), change.ducking);
    return;
  }

  if (const auto saved = take_saved(*state)) {
    on_own_thread(false, [&endpoints, &saved] { return restore(endpoints.get(), *saved); });
  }
  cues.set_active(false);  // the stop cue, if any, plays on by itself
}

}  // namespace lirra::playback
