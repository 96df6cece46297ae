#pragma once

// The tray icon and pop-up menus, on the main thread.
//
// The icon is a GtkStatusIcon, which docks into the XEmbed system tray. The StatusNotifier route
// (libayatana-appindicator) was left out on purpose: an indicator reports no button events at
// all and its host opens the menu on a left click, so the one gesture that matters here, the
// release of the left button, would never arrive.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/glib_handles.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::shell::gtk {

// Builds the icon with its tooltip, picture and menu. The icon's button events go to
// `spec.on_icon_event`, its menu's choices to `spec.on_menu_event`, both with `app`, which must
// outlive the icon. Fails when the picture's pixels don't match its size.
Result<std::shared_ptr<TrayIcon>> create_tray(App& app, TraySpec spec);

// Shows `menu` at the pointer over the window of `over`, which must be shown. It returns at once;
// the chosen item's id, if the user chooses one, goes to `on_choice` later, and the menu is
// released when it closes.
Result<> popup_menu(GtkWidget* over, const Menu& menu,
                    std::function<void(const std::string& item_id)> on_choice);

// The picture of `icon`; null when its pixels don't match its size.
GObjectPtr<GdkPixbuf> pixbuf_from(const Icon& icon);

// A button event of the icon as the tray handler sees it; nothing for buttons beyond the third
// and for triple clicks.
std::optional<TrayIconEvent> tray_event_from(const GdkEventButton& event);

// The tray as built, for tests that drive its signals without a tray host.
class GtkTray : public TrayIcon {
 public:
  virtual GtkStatusIcon* status_icon() const = 0;
  virtual GtkMenu* menu() const = 0;
};

}  // namespace lirra::shell::gtk
