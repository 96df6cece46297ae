#pragma once

// The desktop shell on GTK 3 and WebKitGTK 4.1 (X11 backend).
//
// Pages: each window shows app://localhost/<its page>, served from the context's page table with
// the build's content-security policy as a response header; development builds load the pages
// from the context's development address instead. Both pages get the page bridge
// (window.__LIRRA__, see page_bridge.h), which answers only pages of the app's own origin and
// allows window operations only within the context's grant.
//
// Folders: data_dir is the user's roaming data folder joined with the context's identifier (the
// pages' own storage lives in its "webview" folder); resource_dir is the "resources" folder beside
// the executable when it exists, else the source tree's resources folder recorded at build time.
//
// Builds with LIRRA_AUTOMATION also serve the automation socket (automation.h) at the path in
// the environment variable LIRRA_AUTOMATION_SOCKET, when it is set.

#include <functional>
#include <string>
#include <vector>

#include "context/context.h"
#include "shell/shell.h"

namespace lirra::shell::gtk {

// Builds the application from `context` and `handlers` and runs its event loop on the calling
// (main) thread; returns the exit code the loop ended with. A second launch hands its arguments
// and working folder to the running copy and ends the process with exit code 0 before any window
// or state exists. `argv` is the process's command line; a restart runs the program again with
// it once the exit event has been delivered.
// `platform_notes` gives the ports' own lines for the activity list (App::take_session_notes); it
// is asked once, on the main thread, when the notes are first taken.
int run_app(const context::AppContext& context, Handlers handlers, int argc, char** argv,
            std::function<std::vector<std::string>()> platform_notes = {});

}  // namespace lirra::shell::gtk
