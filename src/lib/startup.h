#pragma once

// The program's frame: the shell's configuration, the event loop, the exit handling and the
// second launch.

#include <functional>
#include <string>
#include <vector>

#include "context/context.h"
#include "platform/platform.h"
#include "shell/shell.h"

namespace lirra {

// Builds the application from the context with the handlers, runs its event loop and returns the
// process's exit code. The desktop shell supplies it (shell/gtk); it ends the process itself when
// this is a second launch.
using ShellRunner = std::function<int(const context::AppContext&, shell::Handlers)>;

// Builds the context on a thread with an 8 MiB stack, then runs the shell with the program's
// handlers; never returns.
[[noreturn]] void run(const ShellRunner& run_shell, platform::Platform ports);

// Exit handling: stops listening, then shuts the speech server down.
void on_run_event(shell::App& app, shell::RunEvent event);

// A second launch: shows the dashboard unless an argument is exactly "--background".
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace lirra
