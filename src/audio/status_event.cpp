/*
 * Publishes the serialized status; a failed emit is ignored.
 */
#include "audio/status_event.h"

namespace lirra::audio {

void emit_status(shell::App& app, const Status& status) {
  (void)app.emit(kStatusEvent, status.serialize());
}

}  // namespace lirra::audio
