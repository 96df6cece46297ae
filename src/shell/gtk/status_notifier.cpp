/*
 * Puts a tray icon on the session bus as a StatusNotifierItem and passes its clicks and menu
 * choices to the caller's events. `start` registers the item object, builds and exports the
 * dbusmenu tree, watches the watcher's bus name and claims a per-process bus name. Registration
 * with the watcher happens only once both the name is owned and a watcher is present, whichever
 * comes second. It is asynchronous, cancelled whenever either condition is lost, and its outcome
 * is reported through `hosted`. Properties are answered from the content fixed at creation.
 * `icon_pixmaps` prepares scaled ARGB images for that content, and `watcher_present` asks the bus
 * whether a watcher is running.
 */
#include "shell/gtk/status_notifier.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <utility>

#include "shell/gtk/glib_handles.h"

namespace lirra::shell::gtk {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kSeparatorType = "separator";  // the menu item type of the protocol

// The item as the hosts read it. ProvideXdgActivationToken is KDE's addition: a host on Wayland
// hands over a token before it asks the item to show something.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <method name="ProvideXdgActivationToken">
      <arg name="token" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

// The XML is parsed once and kept for the life of the process. It declares one interface, so index
// 0 is the item interface.
GDBusInterfaceInfo* item_interface() {
  static const std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node(
      g_dbus_node_info_new_for_xml(kItemXml, nullptr));
  return node->interfaces[0];
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The result is a floating reference that the caller's GVariant consumer takes over; the "@ay"
// format in turn takes over each floating pixel array. An empty list gives an empty array.
GVariant* pixmaps_value(const std::vector<IconPixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const IconPixmap& pixmap : pixmaps) {
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(),
                                                 pixmap.argb.size(), sizeof(std::uint8_t));
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, pixels);
  }
  return g_variant_builder_end(&builder);
}

GVariant* no_pixmaps() { return pixmaps_value({}); }

// One item of the exported menu; the activation handler points at it.
struct MenuEntry {
  // Lets the static activation handler reach the item's events; valid as long as the Item that
  // owns this entry.
  class Item* owner;
  std::string id;
  MenuItem::Kind kind;
  DbusmenuMenuitem* item;  // held by the menu's root
  // The activation handler id; 0 for separators, which get no handler.
  gulong activated = 0;
};

class Item final : public StatusNotifierItem {
 public:
  // The bus is referenced for the item's lifetime. The bus name includes the process id, so two
  // running processes do not ask for the same name.
  Item(GDBusConnection* bus, StatusNotifierContent content, StatusNotifierEvents events,
       std::chrono::milliseconds patience)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        content_(std::move(content)),
        events_(std::move(events)),
        patience_ms_(static_cast<gint>(patience.count())),
        bus_name_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1") {}

  ~Item() override {
    // Cancelling first makes a pending `on_registered` return at its cancelled check without
    // touching this object.
    cancel_registration();
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (owner_id_ != 0) g_bus_unown_name(owner_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    // Handlers are disconnected before `entries_`, which their user data points into, is freed.
    // The menu items can outlive the entries through `root_` and the server.
    for (const auto& entry : entries_) {
      if (entry->activated != 0) g_signal_handler_disconnect(entry->item, entry->activated);
    }
  }

  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  Result<> start() {
    // The vtable is static because GDBus keeps a pointer to it for as long as the object stays
    // registered.
    static const GDBusInterfaceVTable vtable{&Item::on_method, &Item::on_get_property, nullptr, {}};
    GError* raw_error = nullptr;
    object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, item_interface(), &vtable,
                                                   this, nullptr, &raw_error);
    // On failure `object_id_` stays 0, so the destructor skips the unregister.
    if (object_id_ == 0) {
      const ErrorPtr error(raw_error);
      return fail(std::string("the tray item could not be put on the session bus: ") +
                  error->message);
    }
    export_menu();
    // The watch and name callbacks arrive later on the main context, so `start` succeeds before
    // registration has happened.
    watch_id_ =
        g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Item::on_watcher, &Item::on_no_watcher, this, nullptr);
    owner_id_ = g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(),
                                             G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &Item::on_named,
                                             &Item::on_name_lost, this, nullptr);
    return {};
  }

  // Only entries of kind Check match; an item of another kind with the same id is passed over, and
  // only the first match is changed.
  Result<> set_checked(std::string_view item_id, bool checked) override {
    for (const auto& entry : entries_) {
      if (entry->kind != MenuItem::Kind::Check || entry->id != item_id) continue;
      dbusmenu_menuitem_property_set_int(entry->item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      return {};
    }
    return fail("the tray menu has no check item \"" + std::string(item_id) + "\"");
  }

  bool hosted() const override { return hosted_; }
  const std::string& bus_name() const override { return bus_name_; }

 private:
  void export_menu() {
    root_.reset(dbusmenu_menuitem_new());
    // Menu ids are handed out from 1 in menu order; the root made above has none assigned here.
    int next_id = 1;
    for (const MenuItem& entry : content_.menu.items) {
      GObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new_with_id(next_id++));
      if (entry.kind == MenuItem::Kind::Separator) {
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, kSeparatorType);
      } else {
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                       entry.text.c_str());
        dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED,
                                            entry.enabled);
      }
      if (entry.kind == MenuItem::Kind::Check) {
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           entry.checked
                                               ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
      dbusmenu_menuitem_child_append(root_.get(), item.get());
      // Entries are kept behind unique_ptr, so the pointer given to the signal stays valid when
      // `entries_` grows.
      auto& kept = entries_.emplace_back(
          std::make_unique<MenuEntry>(MenuEntry{this, entry.id, entry.kind, item.get()}));
      if (entry.kind != MenuItem::Kind::Separator) {
        kept->activated = g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                           G_CALLBACK(&Item::on_item_activated), kept.get());
      }
    }
    // The server is created only after the whole tree is built, and is then given its root.
    server_.reset(dbusmenu_server_new(kItemMenuPath));
    dbusmenu_server_set_root(server_.get(), root_.get());
  }

  void register_with_watcher() {
    // Drops any earlier pending call, so at most one registration awaits an answer.
    cancel_registration();
    registering_.reset(g_cancellable_new());
    // NO_AUTO_START keeps the call from starting a watcher, and `patience_ms_` is its timeout.
    // `this` is passed as user data, which stays valid because the destructor cancels through
    // `registering_`.
    g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, patience_ms_,
                           registering_.get(), &Item::on_registered, this);
  }

  void cancel_registration() {
    if (registering_) g_cancellable_cancel(registering_.get());
    registering_.reset();
  }

  // Every outcome is reported, a repeated one too: the tray makes sure of its icon each time.
  void report_hosted(bool now) {
    hosted_ = now;
    if (events_.hosted) events_.hosted(now);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw_error = nullptr;
    // The reply carries nothing of use and is released at once; only the error decides the
    // outcome.
    if (GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error)) {
      g_variant_unref(reply);
    }
    const ErrorPtr error(raw_error);
    // A cancelled call is one the item no longer waits for, and `data` may be gone by now.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<Item*>(data);
    // The call has been answered, so there is nothing left to cancel.
    self->registering_.reset();
    if (error) g_message("the panel did not take the tray item: %s", error->message);
    self->report_hosted(!error);
  }

  // Fires again when a new watcher takes the name, so the item registers anew with each watcher
  // while it owns its name.
  static void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->watcher_ = true;
    if (self->named_) self->register_with_watcher();
  }

  static void on_no_watcher(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->watcher_ = false;
    // A registration still pending with the departed watcher is cancelled rather than answered.
    self->cancel_registration();
    self->report_hosted(false);
  }

  static void on_named(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->named_ = true;
    if (self->watcher_) self->register_with_watcher();
  }

  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->named_ = false;
    // Without its name, the item cannot stay registered, so any pending call is cancelled and the
    // item is reported as not hosted.
    self->cancel_registration();
    self->report_hosted(false);
  }

  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    const auto* entry = static_cast<MenuEntry*>(data);
    if (entry->owner->events_.choose) entry->owner->events_.choose(entry->id);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Item*>(data);
    const std::string_view name(method);
    if (name == "ProvideXdgActivationToken") {
      const gchar* token = nullptr;
      g_variant_get(parameters, "(&s)", &token);
      // `&s` borrows the string from `parameters`; it is copied here. A later token replaces an
      // earlier one that was not used.
      self->activation_token_ = token;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    // The host hears back at once; what the click does happens after.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A token is for the request that follows it, whichever that is.
    const std::string token = std::exchange(self->activation_token_, std::string());
    if (name == "Activate") {
      if (self->events_.activate) self->events_.activate(token);
    } else if (name == "ContextMenu") {
      if (self->events_.context_menu) self->events_.context_menu();
    }
    // SecondaryActivate (a middle click) and Scroll do nothing, as the icon's other events.
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    const auto* self = static_cast<Item*>(data);
    const StatusNotifierContent& content = self->content_;
    const std::string_view name(property);
    // Category, Status and WindowId are fixed answers that do not depend on the content.
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(content.id.c_str());
    if (name == "Title") return g_variant_new_string(content.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(content.icon_name.c_str());
    if (name == "IconPixmap") return pixmaps_value(content.pixmaps);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // The fields are icon name, icon pixmaps, title and description. Only the title is filled,
      // with the item's title.
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), content.title.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kItemMenuPath);
    // Reached only for a name not handled above; the error is reported back to the caller.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s on %s",
                property, kItemInterface);
    return nullptr;
  }

  GObjectPtr<GDBusConnection> bus_;
  StatusNotifierContent content_;
  StatusNotifierEvents events_;
  gint patience_ms_;
  std::string bus_name_;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  guint owner_id_ = 0;
  bool watcher_ = false;  // a watcher owns its name
  bool named_ = false;    // the item owns its bus name
  bool hosted_ = false;
  GObjectPtr<GCancellable> registering_;  // the registration waiting for its answer
  std::string activation_token_;
  GObjectPtr<DbusmenuMenuitem> root_;
  GObjectPtr<DbusmenuServer> server_;
  std::vector<std::unique_ptr<MenuEntry>> entries_;
};

}  // namespace

// Scales by whole factors with nearest-neighbour sampling and reorders each RGBA pixel to ARGB. An
// empty icon, or one whose buffer is not width × height × 4 bytes, gives an empty list. A factor
// of 0 is skipped.
std::vector<IconPixmap> icon_pixmaps(const Icon& icon, const std::vector<unsigned>& factors) {
  std::vector<IconPixmap> out;
  const std::size_t width = icon.width;
  const std::size_t height = icon.height;
  if (width == 0 || height == 0 || icon.rgba.size() != width * height * 4) return out;
  for (const unsigned factor : factors) {
    if (factor == 0) continue;
    IconPixmap pixmap{static_cast<int>(width * factor), static_cast<int>(height * factor), {}};
    pixmap.argb.reserve(width * height * factor * factor * 4);
    for (std::size_t y = 0; y < height * factor; ++y) {
      for (std::size_t x = 0; x < width * factor; ++x) {
        // Each target pixel reads the source pixel at its coordinates divided by the factor.
        // Example: a 2×2 icon at factor 2, target (3,1), reads source (1,0), at byte offset
        // (0·2+1)·4 = 4.
        const std::uint8_t* rgba = &icon.rgba[((y / factor) * width + x / factor) * 4];
        pixmap.argb.insert(pixmap.argb.end(), {rgba[3], rgba[0], rgba[1], rgba[2]});
      }
    }
    out.push_back(std::move(pixmap));
  }
  return out;
}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(
    GDBusConnection* bus, StatusNotifierContent content, StatusNotifierEvents events,
    std::chrono::milliseconds patience) {
  auto item = std::make_unique<Item>(bus, std::move(content), std::move(events), patience);
  // On failure the item is destroyed here, and its destructor undoes whatever `start` had already
  // set up.
  if (auto started = item->start(); !started) return Failure{started.error()};
  return std::unique_ptr<StatusNotifierItem>(std::move(item));
}

bool watcher_present(GDBusConnection* bus) {
  // A synchronous call with a one-second timeout, blocking the calling thread until it is
  // answered.
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr));
  // A failed or timed-out call counts as no watcher.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

}  // namespace lirra::shell::gtk
