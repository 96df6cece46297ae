#pragma once

// The program's tray item as a panel meets it on the session bus.
//
//   lirra::testing::TrayPeer panel(bus.address());         // a connection of its own
//   panel.registered_items();                              // what the watcher holds
//   panel.item_string(name, "Title");                      // a property of the item
//   panel.menu(name);                                      // its menu, as GetLayout gives it
//   panel.call_item(name, "Activate", "(ii)", 10, 10);     // what a left click sends
//   panel.click_menu_item(name, panel.menu(name)[1].id);   // a choice in the host's menu
//
//   lirra::testing::StandInWatcher watcher(bus.address());  // for behaviour a real panel lacks:
//   watcher.answer = StandInWatcher::Answer::Never;         // a watcher that never answers
//
// The stand-in's calls are answered on the default main context, which the process must run
// (a GTK loop does). Everything here waits at most kPeerPatience for an answer.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace lirra::testing {

inline constexpr int kPeerPatienceMs = 5000;

struct VariantFree {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

// One item of the tray menu as a host reads it.
struct HostMenuItem {
  int id = 0;
  std::string type;         // "standard" or "separator"
  std::string label;        // empty for a separator
  std::string toggle_type;  // "checkmark" for a check item, else empty
  int toggle_state = -1;    // 1 checked, 0 not; -1 for no check item
  bool enabled = true;
  bool has_shortcut = false;
};

// One picture of the item's icon.
struct HostPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

class TrayPeer {
 public:
  explicit TrayPeer(const std::string& bus_address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot connect to the session bus: " + message);
    }
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  ~TrayPeer() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  TrayPeer(const TrayPeer&) = delete;
  TrayPeer& operator=(const TrayPeer&) = delete;

  GDBusConnection* connection() const { return bus_; }

  // A method call and its answer; null (and `error` set, when given) when it failed.
  Variant call(const std::string& destination, const std::string& path,
               const std::string& interface, const std::string& method, GVariant* arguments,
               std::string* error = nullptr) const {
    GError* failure = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        bus_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), arguments,
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kPeerPatienceMs, nullptr, &failure));
    if (failure != nullptr) {
      if (error != nullptr) *error = failure->message;
      g_error_free(failure);
    }
    return reply;
  }

  bool name_has_owner(const std::string& name) const {
    const Variant reply =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
  }

  // The items the watcher holds; none when there is no watcher.
  std::vector<std::string> registered_items() const {
    std::vector<std::string> out;
    const Variant value =
        property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                 "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (!value) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, value.get());
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) out.emplace_back(item);
    return out;
  }

  // Whether the watcher holds the item of `name` (a watcher may add the item's path to it).
  bool registered(const std::string& name) const {
    for (const auto& item : registered_items()) {
      if (item == name || item.rfind(name + "/", 0) == 0) return true;
    }
    return false;
  }

  Variant property(const std::string& destination, const std::string& path,
                   const std::string& interface, const std::string& name) const {
    const Variant reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface.c_str(), name.c_str()));
    if (!reply) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    return Variant(boxed);
  }

  Variant item_property(const std::string& item, const std::string& name) const {
    return property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
  }

  // A property of the item printed as GVariant text: 'a string', true, objectpath '/MenuBar'.
  std::string item_text(const std::string& item, const std::string& name) const {
    const Variant value = item_property(item, name);
    if (!value) return "<none>";
    gchar* text = g_variant_print(value.get(), TRUE);
    std::string out = text;
    g_free(text);
    return out;
  }

  std::string item_string(const std::string& item, const std::string& name) const {
    const Variant value = item_property(item, name);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return "<none>";
    return g_variant_get_string(value.get(), nullptr);
  }

  std::vector<HostPixmap> pixmaps(const std::string& item) const {
    std::vector<HostPixmap> out;
    const Variant value = item_property(item, "IconPixmap");
    if (!value) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, value.get());
    gint width = 0, height = 0;
    GVariant* pixels = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &pixels)) {
      gsize size = 0;
      const auto* bytes =
          static_cast<const std::uint8_t*>(g_variant_get_fixed_array(pixels, &size, 1));
      out.push_back({width, height, std::vector<std::uint8_t>(bytes, bytes + size)});
      g_variant_unref(pixels);
    }
    return out;
  }

  // The top level of the item's menu, in order, as a host reads it.
  std::vector<HostMenuItem> menu(const std::string& item,
                                 const std::string& path = "/MenuBar") const {
    std::vector<HostMenuItem> out;
    const Variant reply = call(item, path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return out;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      HostMenuItem entry;
      GVariant* properties = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
      read_menu_properties(properties, entry);
      g_variant_unref(properties);
      out.push_back(entry);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return out;
  }

  // A click on a menu item in the host's own menu, as hosts send it.
  bool click_menu_item(const std::string& item, int id) const {
    return static_cast<bool>(call(
        item, "/MenuBar", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), static_cast<guint32>(0))));
  }

  // A method of the item, with its arguments as a GVariant tuple; false when it failed.
  bool call_item(const std::string& item, const std::string& method, GVariant* arguments) const {
    return static_cast<bool>(
        call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, arguments));
  }

 private:
  static void read_menu_properties(GVariant* properties, HostMenuItem& entry) {
    entry.type = "standard";
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      const std::string name = key;
      if (name == "type") entry.type = g_variant_get_string(value, nullptr);
      if (name == "label") entry.label = g_variant_get_string(value, nullptr);
      if (name == "toggle-type") entry.toggle_type = g_variant_get_string(value, nullptr);
      if (name == "toggle-state") entry.toggle_state = g_variant_get_int32(value);
      if (name == "enabled") entry.enabled = g_variant_get_boolean(value) != FALSE;
      if (name == "shortcut") entry.has_shortcut = true;
      g_variant_unref(value);
    }
  }

  GDBusConnection* bus_ = nullptr;
};

// org.kde.StatusNotifierWatcher of the test's own, on a connection of its own: it owns the name
// while it is `present`, and answers registrations as `answer` says.
class StandInWatcher {
 public:
  enum class Answer { Accept, Refuse, Never };

  explicit StandInWatcher(const std::string& bus_address, Answer how = Answer::Accept)
      : peer_(bus_address), answer_(how) {
    static const char* xml = R"xml(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
        <signal name="StatusNotifierHostRegistered"/>
      </interface>
    </node>)xml";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable{
        &StandInWatcher::on_method, &StandInWatcher::on_property, nullptr, {}};
    object_ =
        g_dbus_connection_register_object(peer_.connection(), "/StatusNotifierWatcher",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
    come();
  }
  ~StandInWatcher() {
    leave();
    g_dbus_connection_unregister_object(peer_.connection(), object_);
    std::lock_guard lock(mutex_);
    for (GDBusMethodInvocation* waiting : unanswered_) {
      g_dbus_method_invocation_return_dbus_error(waiting, "org.freedesktop.DBus.Error.Failed",
                                                 "the watcher has gone");
    }
    g_dbus_node_info_unref(info_);
  }
  StandInWatcher(const StandInWatcher&) = delete;
  StandInWatcher& operator=(const StandInWatcher&) = delete;

  // Takes the watcher's name on the bus, as a panel does when it starts.
  void come() {
    const Variant reply = peer_.call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */));
    guint result = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &result);
    if (result != 1 /* PRIMARY_OWNER */) throw std::runtime_error("the watcher's name is taken");
    std::lock_guard lock(mutex_);
    items_.clear();
  }
  // Gives the name up, as a panel that ends does.
  void leave() {
    (void)peer_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
  }

  void set_answer(Answer how) { answer_ = how; }

  // The services named in the registrations so far, in order, accepted or not.
  std::vector<std::string> registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    if (std::string(method) != "RegisterStatusNotifierItem") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    std::lock_guard lock(self->mutex_);
    self->registrations_.emplace_back(service);
    switch (self->answer_.load()) {
      case Answer::Accept:
        self->items_.emplace_back(service);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        break;
      case Answer::Refuse:
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.AccessDenied", "no items taken here");
        break;
      case Answer::Never:
        self->unanswered_.push_back(invocation);
        break;
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    const std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(self->mutex_);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : self->items_) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
  }

  TrayPeer peer_;
  std::atomic<Answer> answer_;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  std::mutex mutex_;
  std::vector<std::string> registrations_;
  std::vector<std::string> items_;
  std::vector<GDBusMethodInvocation*> unanswered_;
};

}  // namespace lirra::testing
