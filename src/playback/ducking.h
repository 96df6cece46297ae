#pragma once

// Ducking of other audio: while dictation is active the default playback device is muted or
// lowered, and put back afterwards. The activity hook also orders the cues against the ducking:
// on the way in the start cue plays first and other audio is ducked once it has finished; on the
// way out other audio is restored first and the stop cue follows. No failure here is reported.

#include <functional>
#include <memory>
#include <optional>

#include "cues/cues.h"
#include "platform/endpoint_volume.h"
#include "playback/ducking_mode.h"
#include "playback/saved_volume.h"

namespace lirra {
namespace playback {

// The master volume while ducked.
inline constexpr float kDuckLevel = 0.15f;

// What a change of `armed` or `recording` means for other audio and the cues.
struct ActivityChange {
  bool active = false;  // dictation is under way now
  DuckingMode ducking = DuckingMode::Off;
  // Asked again once the start cue has played, with the ducking-state mutex held (so it may take
  // the settings mutex, never the other way round): whether dictation is still under way.
  std::function<bool()> still_active;
};

// Called after every change of `armed` or `recording`. Returns at once when ducking waits for the
// start cue; otherwise blocks while it ducks or restores.
void on_activity_change(const ActivityChange& change, Cues& cues,
                        const std::shared_ptr<DuckingState>& state,
                        const std::shared_ptr<platform::EndpointVolumeProvider>& endpoints);

// Ducks other audio once, on a fresh thread that this call joins, unless the mode is "off" or
// something is ducked already. The ducking-state mutex is held for the whole duck.
void duck(DuckingState& state, platform::EndpointVolumeProvider* endpoints, DuckingMode mode);

// The endpoint work of one duck: what it changed, or nothing when any step failed.
std::optional<SavedVolume> apply_duck(platform::EndpointVolumeProvider* endpoints,
                                      DuckingMode mode);

// The body of a detached thread: waits for the start cue, then ducks with `mode` if dictation is
// still active.
void duck_after_cue(cues::CueThread cue, std::shared_ptr<DuckingState> state,
                    std::function<bool()> still_active, DuckingMode mode,
                    std::shared_ptr<platform::EndpointVolumeProvider> endpoints);

// Undoes one duck by the mode saved with it, on whichever device is the default now. True when
// every step succeeded.
bool restore(platform::EndpointVolumeProvider* endpoints, const SavedVolume& saved);

}  // namespace playback
}  // namespace lirra
