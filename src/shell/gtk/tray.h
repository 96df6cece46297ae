#pragma once

// The tray icon and pop-up menus, on the main thread.
//
// Where the session bus has a StatusNotifierWatcher (the panels of KDE, XFCE, Cinnamon, MATE,
// GNOME's AppIndicator extension, waybar), the tray is a StatusNotifierItem of our own
// (status_notifier.h): a host's activation of it is the release of the left button. Elsewhere it
// is a GtkStatusIcon, which docks into the XEmbed system tray; the tray switches between the two
// as watchers come and go, and never shows both. libayatana-appindicator is no way here: an
// indicator reports no activation at all and its host opens the menu on a left click, so the one
// gesture that matters, the release of the left button, would never arrive.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/glib_handles.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::shell::gtk {

struct TrayOptions {
  std::string application_id;      // the item's id, and its icon's name where the icon is installed
  GDBusConnection* bus = nullptr;  // the session bus when null
  // How long a watcher may take to answer the item's registration before the XEmbed icon shows.
  std::chrono::milliseconds watcher_patience{5000};
};

// Builds the icon with its tooltip, picture and menu. The icon's button events go to
// `spec.on_icon_event`, its menu's choices to `spec.on_menu_event`, both with `app`, which must
// outlive the icon. Fails when the picture's pixels don't match its size.
Result<std::shared_ptr<TrayIcon>> create_tray(App& app, TraySpec spec, TrayOptions options = {});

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
  // The XEmbed icon, while it is the tray's way; null while a watcher has the item.
  virtual GtkStatusIcon* status_icon() const = 0;
  virtual GtkMenu* menu() const = 0;
  // The item's name on the session bus; empty without one.
  virtual std::string status_notifier_name() const = 0;
  virtual bool status_notifier_hosted() const = 0;
};

}  // namespace lirra::shell::gtk
