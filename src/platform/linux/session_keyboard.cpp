/*
 * Picks the session's way of typing once, on first use: on Wayland the virtual keyboard, then the
 * portal; create and limitation both run that pick before anything else.
 */
#include "platform/linux/adapters.h"

namespace lirra::platform::linux_adapters {

KeyboardFactory& SessionKeyboard::way() {
  std::call_once(picked_, [this] {
    if (wayland_session()) {
      way_ = make_wayland_keyboard();
      if (!way_) way_ = make_portal_keyboard(restore_token_file_);
      if (!way_) {
        limitation_ =
            "This Wayland desktop offers no way to type into its own applications: dictated text "
            "is typed and pasted only into X11 (XWayland) windows; the clipboard output works "
            "everywhere.";
      }
    }
    // Outside Wayland, and when both Wayland ways are missing, the generic keyboard is tried.
    if (!way_) way_ = make_keyboard();
  });
  return *way_;
}

Result<std::unique_ptr<Keyboard>> SessionKeyboard::create() { return way().create(); }

std::string SessionKeyboard::limitation() {
  (void)way();
  // way() has run, so limitation_ holds its final value, empty unless Wayland offered neither way.
  return limitation_;
}

}  // namespace lirra::platform::linux_adapters
