#pragma once

// System-wide shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts): the
// way a Wayland desktop hands a program its shortcuts whichever application has the focus. One
// session for the life of the object; the desktop's Activated signal is the press, Deactivated
// the release.
//
// The portal conversation runs on a thread of its own with its own connection to the session bus,
// so that an answer the desktop takes long to give (it may ask the user) holds up no other work
// than the caller's. Presses and releases arrive on that thread.

#include <memory>
#include <string>

#include "shell/gtk/shortcut_backend.h"
#include "util/result.h"

namespace lirra::shell::gtk {

class PortalShortcuts final : public ShortcutBackend {
 public:
  // Opens the session, naming the program by `application_id` first where the portal asks
  // unsandboxed programs to. Fails when the session bus has no portal that offers global
  // shortcuts, or the portal refuses the session.
  static Result<std::unique_ptr<PortalShortcuts>> open(const std::string& application_id,
                                                       Callback callback);
  ~PortalShortcuts() override;
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Binds the accelerator as the session's one shortcut, offered as its preferred trigger, and
  // waits for the desktop's answer. Fails with a message a user understands when the portal
  // refuses, the user declines, or no answer comes.
  Result<> register_shortcut(const Accelerator& accelerator) override;
  Result<> unregister_all() override;

  struct State;

 private:
  // Only open() makes one.
  struct Opened {
    explicit Opened() = default;
  };

 public:
  PortalShortcuts(Opened, std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// The portal's trigger text for an accelerator, as the desktop's shortcut triggers are written:
// "CTRL+SHIFT+k", "ALT+space", "F4", "LOGO+Return".
std::string portal_trigger(const Accelerator& accelerator);

}  // namespace lirra::shell::gtk
