#include "audio/status_event.h"

#include "lib/overlay.h"

namespace lirra::audio {

void emit_status(shell::App& app, Status status) {
  (void)app.emit(kStatusEvent, status.serialize());
  update_overlay_level(app, status.recording);
  update_overlay(app, status.active());
}

}  // namespace lirra::audio
