#pragma once

#include "audio/shared_state.h"
#include "shell/shell.h"

namespace lirra::audio {

inline constexpr const char* kStatusEvent = "lirra://status";

// Sends "lirra://status" to every page, then tells the pill whether it shows the level and
// re-applies the pill rule (also when the send failed). The caller must not hold the settings
// mutex.
void emit_status(shell::App& app, Status status);

}  // namespace lirra::audio
