#pragma once

// A request to bring the program forward that reaches it as no input event of its own: a tray
// host's click arrives over D-Bus. GTK then has no event whose time it could hand the window
// manager, so a window shown for it would be kept from the focus; and a host on Wayland may
// have handed over an activation token for it. Main thread only, like the windows.

#include <string>

namespace lirra::shell::gtk {

struct Activation {
  std::string token;  // the desktop's activation token, or empty
};

// The activation being handled now, or null.
const Activation* current_activation();

// Makes `activation` the current one while it lives.
class ActivationScope {
 public:
  explicit ActivationScope(Activation activation);
  ~ActivationScope();
  ActivationScope(const ActivationScope&) = delete;
  ActivationScope& operator=(const ActivationScope&) = delete;

 private:
  Activation activation_;
  const Activation* outer_;
};

}  // namespace lirra::shell::gtk
