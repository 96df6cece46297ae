#pragma once

// The desktop shell on GTK 3 and WebKitGTK 4.1 (X11 backend).

#include "context/context.h"
#include "shell/shell.h"

namespace lirra::shell::gtk {

// Builds the application from `context` and `handlers` and runs its event loop on the calling
// (main) thread; returns the exit code the loop ended with. A second launch hands its arguments
// and working folder to the running copy and ends the process with exit code 0 before any window
// or state exists. `argv` is the process's command line.
int run_app(const context::AppContext& context, Handlers handlers, int argc, char** argv);

}  // namespace lirra::shell::gtk
