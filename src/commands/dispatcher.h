#pragma once

// The named commands of the pages: matching the name, gathering the inputs, running the body at
// once or as a task of the asynchronous runtime, and answering the page.

#include "shell/shell.h"

namespace lirra::commands {

// Returns whether `call.name` is one of the commands; the shell rejects the others with
// "Command {name} not found". A handled call is answered through `call.respond` exactly once,
// possibly later, from another thread.
bool invoke_handler(shell::App& app, shell::PageCall call);

}  // namespace lirra::commands
