#pragma once

// The signals that end the program from outside: SIGTERM (kill, a logout, a service manager),
// SIGINT (Ctrl+C in the terminal that started it) and SIGHUP (that terminal going away). They are
// taken on the main loop, never in a signal handler, and end the program the way "Quit" does, so
// that listening stops, ducked audio comes back and the speech server ends with it.
//
// Once the way out has begun the three have their default action again: a second one ends the
// program at once, also when the way out hangs. A signal that the program was started with
// ignored (nohup, a background job of a script) stays ignored.

#include <glib.h>

#include <functional>
#include <vector>

namespace lirra::shell::gtk {

class ExitSignals {
 public:
  // Main thread. `on_signal` runs on the default main context, for the first signal only; the
  // watch has ended by then.
  explicit ExitSignals(std::function<void()> on_signal);
  // Ends the watch, if it still runs.
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // Main thread: stops watching and gives the watched signals their default action back.
  void stop();

 private:
  static gboolean on_signal(gpointer self);

  std::vector<int> signals_;  // the watched ones
  std::vector<guint> sources_;
  std::function<void()> on_signal_;
};

}  // namespace lirra::shell::gtk
