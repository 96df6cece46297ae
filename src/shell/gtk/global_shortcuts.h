#pragma once

// System-wide keyboard shortcuts on X11: a passive key grab on the root window for each
// registered accelerator, so its presses reach this program whichever window has the focus.
//
// A press is delivered on the thread that runs the GLib default main context (the main loop).
// X reports a held key as a stream of repeated presses, and a release only at the very end
// when the key stays grabbed, so the release is found by looking: each press starts a
// short-lived thread that reads the keyboard state every 50 ms and delivers the release from
// there. Presses while that thread runs are the key's auto-repeat and are not delivered.
//
// Register and unregister on the main thread: telling a refused grab apart needs an X error
// handler, which is process-wide, and the toolkit swaps it on that thread too. Destroy the object
// on the main thread; it waits for the release threads to end.

#include <functional>
#include <memory>
#include <string>

#include "shell/accelerator.h"
#include "shell/gtk/shortcut_backend.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::shell::gtk {

class GlobalShortcuts final : public ShortcutBackend {
 public:
  explicit GlobalShortcuts(Callback callback);
  ~GlobalShortcuts() override;
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Grabs the accelerator's key with its modifiers, whatever the state of NumLock and CapsLock.
  // Fails when the display cannot be reached, when no key of the keyboard gives the accelerator's
  // key, or when another program holds the combination already.
  Result<> register_shortcut(const Accelerator& accelerator) override;
  // Releases every grab. A key that is held at this moment still has its release delivered.
  Result<> unregister_all() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lirra::shell::gtk
