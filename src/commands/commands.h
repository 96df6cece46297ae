#pragma once

// The bodies of the settings, hotkey, listening and engine commands. Each is a short, fixed
// sequence of calls into the dictation core, the model manager, the pill rule and the shell;
// the dispatcher gathers their inputs and answers the page (null on success).

#include <string>

#include "audio/capture.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::commands {

inline constexpr const char* kOpenDashboardEvent = "lirra://open-dashboard";

// Replaces the settings and re-applies the pill rule, so that a changed `hideWidgetWhenIdle`
// shows at once; starts and stops nothing and sends no status event.
void set_config(shell::App& app, audio::Capture& capture, audio::Config config);

// Leaves exactly the new shortcut registered, or none at all when it does not parse or cannot be
// registered.
Result<> set_hotkey(shell::App& app, const std::string& accelerator);

// Listening off; the status event comes from the capture, also when nothing was running.
void stop_listening(shell::App& app);

// Checks that the model is downloaded, then starts its speech server (blocking: a runtime task
// calls this); on success names the model in the settings (in memory only) and sends one status
// event. A failed start leaves the settings alone and sends no status event.
Result<> start_engine(shell::App& app, const std::string& model_id);

// Listening off (the first status event, the server still shown), the server down, then the
// second status event.
void stop_engine(shell::App& app);

// The dashboard to the front, then "lirra://open-dashboard" with the payload null.
void show_dashboard(shell::App& app);

}  // namespace lirra::commands
