#pragma once

// Listening on and off, and what the global hotkey means in each dictation mode.

#include <string_view>

#include "audio/capture.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::audio {

// Capture and Engine exist from the setup routine on; a call that comes earlier is told so.
inline constexpr const char* kStillStarting = "Halvet Lirra is still starting up.";

// Starts the speech server with the selected (or the first downloaded) model, opens the
// microphone and starts cutting phrases. Succeeds at once when listening is already on, after
// replacing the server if the settings now name another model.
Result<> start_listening(shell::App& app, const ListeningTimings& timings = {});

using ShortcutState = shell::ShortcutState;

// The hotkey handler: push-to-talk records while the key is held, toggle flips the recording on
// each press, continuous turns listening on and off. Which shortcut fired does not matter.
void on_global_shortcut(shell::App& app, std::string_view shortcut, ShortcutState state);

}  // namespace lirra::audio
