#include "lib/status_listeners.h"

#include "lib/overlay.h"
#include "playback/ducking.h"

namespace lirra {

void duck_and_cue(audio::Capture& capture) {
  const audio::Config config = capture.shared->config_snapshot();
  const auto shared = capture.shared;
  playback::on_activity_change(
      {audio::dictation_active(*shared, config.mode), config.ducking,
       // The mode as it is once the cue has played, which a settings push may have changed.
       [shared] { return audio::dictation_active(*shared, shared->config_snapshot().mode); }},
      capture.cues, capture.ducking, capture.platform.endpoint_volume);
}

void listen_to_status(audio::Capture& capture) {
  capture.add_status_listener(duck_and_cue);
  capture.add_status_listener(
      [](audio::Capture& changed) { show_status(changed.app, changed.status()); });
}

}  // namespace lirra
