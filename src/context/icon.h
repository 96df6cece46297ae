#pragma once

#include "shell/shell.h"

namespace lirra::context {

// The default window icon (16 x 16 RGBA, rows top to bottom): an orange microphone on a
// transparent background. The tray icon is a copy of it, and the bundle icons are it enlarged.
shell::Icon microphone_icon();

}  // namespace lirra::context
