#pragma once

#include "audio/shared_state.h"
#include "shell/shell.h"

namespace lirra::audio {

inline constexpr const char* kStatusEvent = "lirra://status";

// Sends "lirra://status" to every page.
void emit_status(shell::App& app, const Status& status);

}  // namespace lirra::audio
