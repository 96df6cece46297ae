#include "shell/gtk/exit_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <utility>

namespace lirra::shell::gtk {
namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool ignored_at_start(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void restore_default_action(int signal_number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
}

}  // namespace

ExitSignals::ExitSignals(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
  for (const int signal_number : kExitSignals) {
    if (ignored_at_start(signal_number)) continue;
    signals_.push_back(signal_number);
    sources_.push_back(g_unix_signal_add(signal_number, &ExitSignals::on_signal, this));
  }
}

ExitSignals::~ExitSignals() { stop(); }

void ExitSignals::stop() {
  for (const guint source : std::exchange(sources_, {})) g_source_remove(source);
  // Set here and now rather than left to GLib's clean-up of its sources, which for the source
  // being dispatched comes only after its callback, when the way out may already hang.
  for (const int signal_number : std::exchange(signals_, {})) {
    restore_default_action(signal_number);
  }
}

gboolean ExitSignals::on_signal(gpointer self) {
  auto& signals = *static_cast<ExitSignals*>(self);
  signals.stop();
  // The callback may end this object; nothing of it is touched afterwards.
  const auto callback = std::exchange(signals.on_signal_, nullptr);
  if (callback) callback();
  return G_SOURCE_REMOVE;
}

}  // namespace lirra::shell::gtk
