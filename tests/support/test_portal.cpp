#include "test_portal.h"

#include <gio/gio.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "child_process.h"
#include "test_support.h"
#include "util/utf8.h"

// Read by environment_with to copy the test's own environment into the frontend's.
extern char** environ;

namespace lirra::testing {
namespace {

// The frontend picks this backend by the desktop name "lirratest", which start_frontend sets as
// XDG_CURRENT_DESKTOP.
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.lirratest";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr const char* kRemoteDesktop = "org.freedesktop.impl.portal.RemoteDesktop";
constexpr const char* kSession = "org.freedesktop.impl.portal.Session";
// The only device type the backend offers and reports as started.
constexpr std::uint32_t kKeyboard = 1;

// The parts of the backend interfaces that this desktop implements.
constexpr const char* kBackendXml = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// Registered once per created session, at the session handle the frontend chose, so that the
// frontend can close it.
constexpr const char* kSessionXml = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// Throws with GLib's parse message; the caller owns the returned node and unrefs it in ~Backend.
GDBusNodeInfo* parse_xml(const char* xml) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("the test portal's interfaces do not parse: " + message);
  }
  return node;
}

// A floating a{sv}, consumed by the g_variant_new or builder it is handed to.
GVariant* empty_dictionary() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// A missing key or a value that is not a string gives "". The "&s" pointer borrows from the
// dictionary and is copied at once.
std::string dictionary_string(GVariant* dictionary, const char* key) {
  const char* value = nullptr;
  return g_variant_lookup(dictionary, key, "&s", &value) ? value : "";
}

// Entries are matched by name through the '=': with "XDG_CURRENT_DESKTOP=lirratest" added, an
// inherited "XDG_CURRENT_DESKTOP=GNOME" is dropped, while "XDG_CURRENT_DESKTOP_X=1" stays.
// Additions go last.
std::vector<std::string> environment_with(const std::vector<std::string>& additions) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& addition : additions) {
      replaced = replaced ||
                 text.substr(0, text.find('=') + 1) == addition.substr(0, addition.find('=') + 1);
    }
    if (!replaced) entries.push_back(text);
  }
  entries.insert(entries.end(), additions.begin(), additions.end());
  return entries;
}

std::string keysym_text(std::int32_t keysym) {
  std::string text;
  if (keysym == 0xff0d) return "\n";  // Return
  if (keysym == 0xff09) return "\t";  // Tab
  // Printable ASCII and Latin-1 keysyms equal their code points: 0x41 gives "A".
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
    append_utf8(text, static_cast<char32_t>(keysym));
  } else if (keysym >= 0x01000100 && keysym <= 0x0110ffff) {
    append_utf8(text, static_cast<char32_t>(keysym - 0x01000000));
  } else {
    // Any other keysym shows as its hex, such as "<0xffe1>", so the tests can still see it.
    char hex[16];
    std::snprintf(hex, sizeof hex, "<0x%x>", static_cast<unsigned>(keysym));
    text = hex;
  }
  return text;
}

}  // namespace

struct TestPortal::Backend {
  // The order matters. Objects and name come first, then the loop thread that serves them, then
  // the bus watch, and the frontend last, as it reads the backend's properties when it starts.
  explicit Backend(const std::filesystem::path& log) {
    connect();
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    watch_device_selections();
    start_frontend(log);
  }

  // The frontend is stopped first, so no calls come in while the loop ends. Waking the context
  // lets g_main_loop_run notice the quit, and only after the join do the objects, connection and
  // node infos go away, as none of the loop's callbacks can use them any more.
  ~Backend() {
    frontend_.reset();
    if (monitor_ != nullptr) {
      g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
      g_object_unref(monitor_);
    }
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    thread_.join();
    for (const auto& [path, id] : session_objects_) g_dbus_connection_unregister_object(bus_, id);
    g_dbus_connection_unregister_object(bus_, object_id_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(session_node_);
    g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // A connection of its own rather than GLib's shared one, so closing it in ~Backend touches
  // nothing else. Exit-on-close is off so that losing the bus does not end the test process.
  static GDBusConnection* session_bus_connection() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      g_error_free(error);
      throw std::runtime_error("the test portal finds no session bus");
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("the test portal cannot connect to the session bus: " + message);
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
  }

  // The object and the name, before the frontend starts: it reads the backend's properties once.
  void connect() {
    bus_ = session_bus_connection();
    node_ = parse_xml(kBackendXml);
    session_node_ = parse_xml(kSessionXml);
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    // An object's callbacks run in the thread-default context at registration, so this pushes the
    // loop's context. Index 0 and 1 are GlobalShortcuts and RemoteDesktop, in kBackendXml's order.
    g_main_context_push_thread_default(context_);
    for (int i = 0; i < 2; ++i) {
      const guint id = g_dbus_connection_register_object(bus_, kPath, node_->interfaces[i], &vtable,
                                                         this, nullptr, nullptr);
      if (i == 0) object_id_ = id;
      if (i == 1) remote_desktop_id_ = id;
    }
    g_main_context_pop_thread_default(context_);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kBackendName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // A failed call leaves result at 0. Only a reply of 1 counts as owning the name.
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    if (result != 1) throw std::runtime_error("the test portal cannot own its name on the bus");
  }

  // The frontend drops the options it does not know before they reach a backend (1.16 drops
  // the restore token), so the program's own call is read off the bus.
  void watch_device_selections() {
    // A second connection, since a connection that becomes a monitor can no longer call or serve
    // anything.
    monitor_ = session_bus_connection();
    const char* rules[] = {
        "type='method_call',interface='org.freedesktop.portal.RemoteDesktop',"
        "member='SelectDevices'",
        nullptr};
    // The filter is added before BecomeMonitor, so no watched message arrives unfiltered.
    g_dbus_connection_add_filter(monitor_, on_monitored, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) throw std::runtime_error("the test portal cannot watch the bus");
    g_variant_unref(reply);
  }

  // Runs on GDBus's worker thread, not the loop's, hence the lock. Returning nullptr drops the
  // message, and the filter then owns it and must unref it.
  static GDBusMessage* on_monitored(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                    gpointer data) {
    // Answers to the monitor's own calls go through; what it watches stops here, as a monitor
    // must not answer a call.
    const auto type = g_dbus_message_get_message_type(message);
    if (!incoming || type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
        type == G_DBUS_MESSAGE_TYPE_ERROR) {
      return message;
    }
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_member(message), "SelectDevices") == 0) {
      GVariant* body = g_dbus_message_get_body(message);
      // The program's call carries the session handle and options. Keys missing from the options
      // leave the DeviceSelection fields as they start.
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(oa{sv})"))) {
        GVariant* options = g_variant_get_child_value(body, 1);
        DeviceSelection selection;
        g_variant_lookup(options, "types", "u", &selection.types);
        g_variant_lookup(options, "persist_mode", "u", &selection.persist_mode);
        const char* token = nullptr;
        if (g_variant_lookup(options, "restore_token", "&s", &token)) {
          selection.restore_token = token;
        }
        g_variant_unref(options);
        auto& backend = *static_cast<Backend*>(data);
        std::lock_guard lock(backend.mutex_);
        backend.selections_.push_back(std::move(selection));
      }
    }
    g_object_unref(message);
    return nullptr;
  }

  void start_frontend(const std::filesystem::path& log) {
    // The frontend looks for the backend's portal file in this folder, and for the desktop name
    // set below. Its output goes to the caller's log.
    const std::filesystem::path portals = LIRRA_TEST_PORTALS_DIR;
    frontend_.emplace(
        std::vector<std::string>{"/usr/libexec/xdg-desktop-portal", "--replace", "--verbose"},
        ChildOptions{
            .output = log,
            .errors = log,
            .environment = environment_with(
                {"XDG_CURRENT_DESKTOP=lirratest", "XDG_DESKTOP_PORTAL_DIR=" + portals.string()}),
            .end_signal = SIGTERM});
    const bool up =
        eventually([&] { return frontend_offers("org.freedesktop.portal.RemoteDesktop"); });
    if (!up) throw std::runtime_error("the portal's frontend does not come up on the bus");
  }

  // Whether the frontend answers for `interface` (it owns its name before it exports them all).
  bool frontend_offers(const char* interface) {
    // NO_AUTO_START keeps the bus from starting another frontend when this one has not exported
    // the interface yet. Each try waits at most 1000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.portal.Desktop", kPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, "version"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
        nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // Every property other than AvailableDeviceTypes answers 1, which serves as "version" for all
  // three interfaces.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                               const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(kKeyboard);
    (void)interface;
    return g_variant_new_uint32(1);  // version
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto& backend = *static_cast<Backend*>(data);
    const std::string name = method;
    // The Session interface declares only Close, so any call on it closes the session at its
    // object path.
    if (g_strcmp0(interface, kSession) == 0) return backend.close_session(path, invocation);
    if (name == "NotifyKeyboardKeysym") return backend.keysym(parameters, invocation);
    // For every method left, the session handle is parameter 1; NotifyKeyboardKeysym, with its
    // handle at 0, is routed before this.
    const char* session = nullptr;
    g_variant_get_child(parameters, 1, "&o", &session);
    const bool shortcuts = g_strcmp0(interface, kShortcuts) == 0;
    if (name == "CreateSession") {
      return backend.create_session(session,
                                    shortcuts ? Step::ShortcutsSession : Step::KeyboardSession,
                                    shortcuts, invocation);
    }
    if (name == "BindShortcuts") return backend.bind(session, parameters, invocation);
    // Answered at once with success; the program's own options are recorded by on_monitored.
    if (name == "SelectDevices") return answer(invocation, 0, empty_dictionary());
    if (name == "Start") return backend.start(invocation);
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "not on this desktop");
  }

  // The "@" takes over a floating `results`, so callers hand in fresh variants.
  static void answer(GDBusMethodInvocation* invocation, std::uint32_t response, GVariant* results) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@a{sv})", response, results));
  }

  // The response a test has asked for at `step`, or 0.
  std::uint32_t response_at(Step step) {
    std::lock_guard lock(mutex_);
    auto& queued = refusals_[step];
    if (queued.empty()) return 0;
    const std::uint32_t response = queued.front();
    queued.pop_front();
    return response;
  }

  void create_session(const char* session, Step step, bool shortcuts,
                      GDBusMethodInvocation* invocation) {
    const std::uint32_t response = response_at(step);
    if (response != 0) return answer(invocation, response, empty_dictionary());
    // Sessions are registered from the loop's thread, whose thread-default context is context_, so
    // their Close calls are served by the same loop. A refused session gets no object.
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    const guint id = g_dbus_connection_register_object(bus_, session, session_node_->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
    {
      std::lock_guard lock(mutex_);
      session_objects_[session] = id;
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // The 1.16 frontend copies the shortcuts of a new session into its answer, and has nothing
    // to copy without them.
    if (shortcuts) {
      g_variant_builder_add(&results, "{sv}", "shortcuts",
                            g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0));
    }
    answer(invocation, 0, g_variant_builder_end(&results));
  }

  void close_session(const char* path, GDBusMethodInvocation* invocation) {
    {
      std::lock_guard lock(mutex_);
      // Recorded even when no object was registered, as for a session whose creation was refused.
      closed_.emplace_back(path);
      if (const auto it = session_objects_.find(path); it != session_objects_.end()) {
        g_dbus_connection_unregister_object(bus_, it->second);
        session_objects_.erase(it);
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void bind(const char* session, GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* shortcuts = g_variant_get_child_value(parameters, 2);
    bool bound_before = false;
    {
      std::lock_guard lock(mutex_);
      // Checked before this call's shortcuts are added, so the first bind on a session is never
      // counted as a repeat.
      for (const auto& binding : bindings_)
        bound_before = bound_before || binding.session == session;
      GVariantIter iter;
      g_variant_iter_init(&iter, shortcuts);
      const char* id = nullptr;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        // Bindings are recorded even when the answer below refuses them.
        bindings_.push_back({session, id, dictionary_string(properties, "description"),
                             dictionary_string(properties, "preferred_trigger")});
        g_variant_unref(properties);
      }
      last_bound_session_ = session;
      bound_before = bound_before && once_per_session_;
    }
    std::uint32_t response = response_at(Step::Bind);
    // A queued answer wins. Without one, a second bind on the same session gets 2 when
    // bind_once_per_session is set.
    if (response == 0 && bound_before) response = 2;
    if (response != 0) {
      g_variant_unref(shortcuts);
      return answer(invocation, response, empty_dictionary());
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // A successful bind echoes the requested shortcuts back as the bound ones.
    g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts);
    g_variant_unref(shortcuts);
    answer(invocation, 0, g_variant_builder_end(&results));
  }

  void start(GDBusMethodInvocation* invocation) {
    const std::uint32_t response = response_at(Step::Start);
    std::optional<std::string> token;
    {
      std::lock_guard lock(mutex_);
      // Only successful Starts are counted, and the token is copied under the lock so the test may
      // change it meanwhile.
      if (response == 0) ++starts_;
      token = restore_token_;
    }
    if (response != 0) return answer(invocation, response, empty_dictionary());
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(kKeyboard));
    // With a token given, the answer carries it with persist_mode 2; without one, neither key is
    // sent.
    if (token) {
      g_variant_builder_add(&results, "{sv}", "persist_mode", g_variant_new_uint32(2));
      g_variant_builder_add(&results, "{sv}", "restore_token",
                            g_variant_new_string(token->c_str()));
    }
    answer(invocation, 0, g_variant_builder_end(&results));
  }

  void keysym(GVariant* parameters, GDBusMethodInvocation* invocation) {
    Keysym event;
    // The session handle and options are skipped; the keysym and state are kept as sent, in
    // arrival order.
    g_variant_get(parameters, "(&oa{sv}iu)", nullptr, nullptr, &event.keysym, &event.state);
    {
      std::lock_guard lock(mutex_);
      keysyms_.push_back(event);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Called on the test's thread. Signals name the session of the latest BindShortcuts, and throw
  // when there has been none.
  void emit(const char* member, const std::string& id) {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      session = last_bound_session_;
    }
    if (session.empty()) throw std::logic_error("no session has bound a shortcut yet");
    g_dbus_connection_emit_signal(
        bus_, nullptr, kPath, kShortcuts, member,
        g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(),
                      static_cast<guint64>(g_get_monotonic_time() / 1000), empty_dictionary()),
        nullptr);
    // Flushed so the signal has left the connection when press or release returns.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // Created before the constructor body runs, as connect() and the loop need them.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;
  GDBusConnection* monitor_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  GDBusNodeInfo* session_node_ = nullptr;
  guint object_id_ = 0;
  // Ids for unregistering; session objects keep theirs in session_objects_, keyed by path.
  guint remote_desktop_id_ = 0;
  std::thread thread_;
  std::optional<ChildProcess> frontend_;

  // Guards every field below, shared by the loop thread, the monitor's worker thread and the
  // test's thread.
  mutable std::mutex mutex_;
  std::map<std::string, guint> session_objects_;
  std::vector<Binding> bindings_;
  // Empty until a bind, which makes emit throw.
  std::string last_bound_session_;
  std::map<Step, std::deque<std::uint32_t>> refusals_;
  // Set by bind_once_per_session, and never cleared.
  bool once_per_session_ = false;
  std::vector<Keysym> keysyms_;
  std::optional<std::string> restore_token_;
  std::size_t starts_ = 0;
  std::vector<DeviceSelection> selections_;
  std::vector<std::string> closed_;
};

TestPortal::TestPortal(const std::filesystem::path& log)
    : backend_(std::make_unique<Backend>(log)) {}
TestPortal::~TestPortal() = default;

// Each getter returns a copy taken under the lock, so a test can read it while calls still arrive.
std::vector<TestPortal::Binding> TestPortal::bindings() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->bindings_;
}

void TestPortal::press(const std::string& id) { backend_->emit("Activated", id); }
void TestPortal::release(const std::string& id) { backend_->emit("Deactivated", id); }

void TestPortal::answer_next(Step step, std::uint32_t response) {
  std::lock_guard lock(backend_->mutex_);
  backend_->refusals_[step].push_back(response);
}

void TestPortal::bind_once_per_session() {
  std::lock_guard lock(backend_->mutex_);
  backend_->once_per_session_ = true;
}

std::vector<TestPortal::Keysym> TestPortal::keysyms() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->keysyms_;
}

std::string TestPortal::typed_text() const {
  std::string text;
  // Only events with state 1 add text: keysyms 0x48 with state 1, 0x48 with state 0 and 0xff0d
  // with state 1 give "H\n".
  for (const auto& event : keysyms()) {
    if (event.state == 1) text += keysym_text(event.keysym);
  }
  return text;
}

// Applies to every later successful Start; std::nullopt stops the token being sent.
void TestPortal::give_restore_token(std::optional<std::string> token) {
  std::lock_guard lock(backend_->mutex_);
  backend_->restore_token_ = std::move(token);
}

std::size_t TestPortal::starts() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->starts_;
}

std::vector<TestPortal::DeviceSelection> TestPortal::device_selections() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->selections_;
}

std::vector<std::string> TestPortal::closed_sessions() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->closed_;
}

}  // namespace lirra::testing
