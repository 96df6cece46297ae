#include "shell/gtk/portal_shortcuts.h"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk/portal_connection.h"

namespace lirra::shell::gtk {
namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// The session's one shortcut; whichever accelerator it has now, the desktop knows it by this.
constexpr const char* kShortcutId = "dictation";
constexpr const char* kShortcutDescription = "Start and stop dictation";
// Opening asks nobody; binding may show the user a dialog, and the caller waits for it.
constexpr std::chrono::seconds kOpenPatience{25};
constexpr std::chrono::seconds kBindPatience{60};

// An unsandboxed program names itself to portals that ask for it (the host registry came after
// the portals of many desktops): a portal without the registry is no failure.
void register_application(const PortalConnection& portal, const std::string& application_id) {
  (void)portal.call(
      "org.freedesktop.host.portal.Registry", "Register",
      g_variant_new("(s@a{sv})", application_id.c_str(), g_variant_new("a{sv}", nullptr)));
}

GVariant* options_with(const std::string& handle_token, const char* key = nullptr,
                       const std::string& value = {}) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token",
                        g_variant_new_string(handle_token.c_str()));
  if (key != nullptr)
    g_variant_builder_add(&options, "{sv}", key, g_variant_new_string(value.c_str()));
  return g_variant_builder_end(&options);
}

Result<std::string> create_session(const PortalConnection& portal) {
  const std::string session_token = portal.new_token();
  auto answer = portal.request(
      kInterface, "CreateSession",
      [&](const std::string& token) {
        return g_variant_new("(@a{sv})",
                             options_with(token, "session_handle_token", session_token));
      },
      kOpenPatience);
  if (!answer) return fail("the desktop portal's global shortcuts failed: " + answer.error());
  switch (answer.value().response) {
    case 0:
      break;
    case 1:
      return fail("the desktop declined a global shortcuts session");
    default:
      return fail("the desktop portal refused a global shortcuts session");
  }
  std::string session = lookup_string(answer.value().results.get(), "session_handle");
  if (session.empty()) return fail("the desktop portal named no global shortcuts session");
  return session;
}

// The one shortcut, offered with `trigger` as its preferred trigger.
GVariant* shortcut_list(const std::string& trigger) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "description",
                        g_variant_new_string(kShortcutDescription));
  g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                        g_variant_new_string(trigger.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", kShortcutId, g_variant_builder_end(&properties));
  return g_variant_builder_end(&list);
}

// A main context that a thread of its own runs, from start() until it goes away.
class ContextThread {
 public:
  ContextThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
  ~ContextThread() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;

  GMainContext* context() const { return context_; }

  void start() {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

struct KeyName {
  std::string_view accelerator;
  std::string_view keysym;
};

// The accelerator's key names whose keysym is written otherwise.
constexpr std::array<KeyName, 27> kKeysymNames{{
    {"Space", "space"},
    {"Enter", "Return"},
    {"Tab", "Tab"},
    {"Escape", "Escape"},
    {"Backspace", "BackSpace"},
    {"Delete", "Delete"},
    {"Insert", "Insert"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"},
    {"Up", "Up"},
    {"Down", "Down"},
    {"Left", "Left"},
    {"Right", "Right"},
    {"Minus", "minus"},
    {"Plus", "plus"},
    {"Comma", "comma"},
    {"Period", "period"},
    {"Slash", "slash"},
    {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},
    {"Backquote", "grave"},
    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"},
    {"Backslash", "backslash"},
    {"Equal", "equal"},
}};

std::string keysym_name(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
    return std::string(1, static_cast<char>(key[0] - 'A' + 'a'));
  }
  if (key.size() == 7 && key.starts_with("Numpad")) return "KP_" + key.substr(6);
  for (const auto& name : kKeysymNames) {
    if (key == name.accelerator) return std::string(name.keysym);
  }
  return key;  // digits and function keys are their own names
}

}  // namespace

struct PortalShortcuts::State {
  State(std::unique_ptr<PortalConnection> connection, Callback on_shortcut, std::string handle)
      : portal(std::move(connection)),
        callback(std::move(on_shortcut)),
        session(std::move(handle)) {}

  ~State() {
    for (const guint id : subscriptions) g_dbus_connection_signal_unsubscribe(portal->bus(), id);
    thread.reset();
    portal->close_session(current_session());
  }

  std::string current_session() {
    std::lock_guard lock(mutex);
    return session;
  }

  // Presses and releases of the session's shortcut are heard on the thread from now on. The
  // subscriptions take the context for theirs before the thread owns it.
  void listen() {
    thread.emplace();
    g_main_context_push_thread_default(thread->context());
    for (const char* member : {"Activated", "Deactivated"}) {
      subscriptions.push_back(g_dbus_connection_signal_subscribe(
          portal->bus(), PortalConnection::kName, kInterface, member, PortalConnection::kPath,
          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
    }
    g_main_context_pop_thread_default(thread->context());
    thread->start();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (std::string_view(id) != kShortcutId) return;
    auto& state = *static_cast<State*>(data);
    if (std::string_view(member) == "Activated") {
      state.pressed(session);
    } else {
      state.released(session);
    }
  }

  void pressed(std::string_view from_session) {
    std::string text;
    {
      std::lock_guard lock(mutex);
      if (from_session != session || bound.empty()) return;
      text = held = bound;
    }
    callback(text, ShortcutState::Pressed);
  }

  // A release belongs to the press before it, also when the shortcut has changed since.
  void released(std::string_view from_session) {
    std::string text;
    {
      std::lock_guard lock(mutex);
      if (from_session != session) return;
      text = std::exchange(held, {});
    }
    if (!text.empty()) callback(text, ShortcutState::Released);
  }

  // The desktop's response to binding the accelerator.
  Result<unsigned> bind(const Accelerator& accelerator) {
    const std::string handle = current_session();
    auto answer = portal->request(
        kInterface, "BindShortcuts",
        [&](const std::string& token) {
          return g_variant_new("(o@a(sa{sv})s@a{sv})", handle.c_str(),
                               shortcut_list(portal_trigger(accelerator)), "", options_with(token));
        },
        kBindPatience);
    if (!answer) {
      return fail("binding " + accelerator.text +
                  " through the desktop portal failed: " + answer.error());
    }
    return answer.value().response;
  }

  // A desktop that binds a session's shortcuts only once refuses the second time: a new session
  // then gets the new accelerator.
  Result<unsigned> bind_in_new_session(const Accelerator& accelerator) {
    auto created = create_session(*portal);
    if (!created) return Failure{created.error()};
    std::string old;
    {
      std::lock_guard lock(mutex);
      old = std::exchange(session, std::move(created).value());
      held.clear();
    }
    portal->close_session(old);
    return bind(accelerator);
  }

  std::unique_ptr<PortalConnection> portal;
  Callback callback;
  std::optional<ContextThread> thread;
  std::vector<guint> subscriptions;
  bool bound_before = false;  // on the caller's thread only

  std::mutex mutex;
  std::string session;
  std::string bound;  // the accelerator's text while the desktop has it bound
  std::string held;   // the accelerator's text from its press until its release
};

PortalShortcuts::PortalShortcuts(Opened, std::shared_ptr<State> state) : state_(std::move(state)) {}
PortalShortcuts::~PortalShortcuts() = default;

Result<std::unique_ptr<PortalShortcuts>> PortalShortcuts::open(const std::string& application_id,
                                                               Callback callback) {
  auto portal = PortalConnection::open();
  if (!portal) return Failure{portal.error()};
  register_application(*portal.value(), application_id);
  if (!portal.value()->property(kInterface, "version")) {
    return fail("the session bus has no desktop portal with global shortcuts");
  }
  auto session = create_session(*portal.value());
  if (!session) return Failure{session.error()};
  auto state = std::make_shared<State>(std::move(portal).value(), std::move(callback),
                                       std::move(session).value());
  state->listen();
  return std::make_unique<PortalShortcuts>(Opened{}, std::move(state));
}

Result<> PortalShortcuts::register_shortcut(const Accelerator& accelerator) {
  auto response = state_->bind(accelerator);
  if (response && response.value() == 2 && state_->bound_before) {
    response = state_->bind_in_new_session(accelerator);
  }
  if (!response) return Failure{response.error()};
  if (response.value() == 1)
    return fail("the request to bind " + accelerator.text + " was declined");
  if (response.value() != 0) return fail("the desktop portal refused to bind " + accelerator.text);
  state_->bound_before = true;
  std::lock_guard lock(state_->mutex);
  state_->bound = accelerator.text;
  return {};
}

Result<> PortalShortcuts::unregister_all() {
  // The portal has no way to take a binding back: its presses are ignored from now on.
  std::lock_guard lock(state_->mutex);
  state_->bound.clear();
  return {};
}

std::string portal_trigger(const Accelerator& accelerator) {
  std::string trigger;
  const std::array<std::pair<Accelerator::Modifier, const char*>, 4> modifiers{{
      {Accelerator::Control, "CTRL+"},
      {Accelerator::Alt, "ALT+"},
      {Accelerator::Shift, "SHIFT+"},
      {Accelerator::Super, "LOGO+"},
  }};
  for (const auto& [modifier, name] : modifiers) {
    if ((accelerator.modifiers & modifier) != 0) trigger += name;
  }
  return trigger + keysym_name(accelerator.key);
}

}  // namespace lirra::shell::gtk
