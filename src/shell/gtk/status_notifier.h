#pragma once

// The tray as a StatusNotifierItem on the session bus (org.kde.StatusNotifierItem, which the
// panels of KDE, XFCE, Cinnamon, MATE, GNOME's AppIndicator extension and waybar read), with its
// menu over com.canonical.dbusmenu (libdbusmenu-glib, the implementation those hosts were tried
// with). On the main thread, like the rest of the shell.
//
// The item registers with the watcher (org.kde.StatusNotifierWatcher) whenever one is on the bus:
// at once, when a panel starts later, and again when a panel restarts. `hosted` tells whether a
// watcher has the item now, so that the tray can show the XEmbed icon only while none does.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "util/result.h"

namespace lirra::shell::gtk {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemMenuPath = "/MenuBar";

// One picture of the item's icon as hosts read it: ARGB32 pixels, rows top to bottom, each pixel
// in network byte order (alpha first).
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// `icon` (RGBA, its pixels matching its size) enlarged by each whole factor, without smoothing:
// hosts that scale a small picture themselves blur it.
std::vector<IconPixmap> icon_pixmaps(const Icon& icon, const std::vector<unsigned>& factors);

struct StatusNotifierContent {
  std::string id;         // the application identifier
  std::string title;      // the item's title and its tooltip's
  std::string icon_name;  // the installed icon's name, or empty: hosts draw the pixmaps
  std::vector<IconPixmap> pixmaps;
  Menu menu;
};

struct StatusNotifierEvents {
  // The host's primary activation (a left click), with the activation token it handed over
  // before it, or an empty one.
  std::function<void(const std::string& activation_token)> activate;
  // A host without a menu of its own asks for ours.
  std::function<void()> context_menu;
  // An item of the menu was chosen in the host's menu.
  std::function<void(const std::string& item_id)> choose;
  // A watcher has taken the item (true), or no watcher has it any more (false).
  std::function<void(bool hosted)> hosted;
};

class StatusNotifierItem {
 public:
  // Exports the item and its menu on `bus` (the session bus: the menu's library exports there)
  // under a name of its own, and registers with each watcher that comes. A call to the watcher
  // that gets no answer within `patience` counts as refused.
  static Result<std::unique_ptr<StatusNotifierItem>> create(GDBusConnection* bus,
                                                            StatusNotifierContent content,
                                                            StatusNotifierEvents events,
                                                            std::chrono::milliseconds patience);
  virtual ~StatusNotifierItem() = default;

  // Sets the mark of a check item of the menu; hosts are told.
  virtual Result<> set_checked(std::string_view item_id, bool checked) = 0;
  // Whether a watcher has the item now.
  virtual bool hosted() const = 0;
  // The item's name on the bus.
  virtual const std::string& bus_name() const = 0;
};

// Whether a watcher owns its name on `bus` now; a bus that does not answer has none.
bool watcher_present(GDBusConnection* bus);

}  // namespace lirra::shell::gtk
