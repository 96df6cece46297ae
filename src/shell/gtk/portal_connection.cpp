/*
 * Talks to org.freedesktop.portal.Desktop over a session-bus connection made for this object
 * alone. call() and property() are blocking method calls. request() wraps the portal's request and
 * response: it predicts the request path from a fresh token and subscribes to its Response signal.
 * It then calls, subscribes to the returned path too if it differs, and iterates a temporary main
 * context until an answer or a timeout. The Waiting record is the state that the signal handler
 * and the timer share with that loop.
 */
#include "shell/gtk/portal_connection.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

namespace lirra::shell::gtk {
namespace {

struct GErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  // Drops the remote D-Bus error name from the message, leaving only its text.
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

// A main context of the calling thread's own while it lives, so that the signals it subscribes
// to are dispatched only where request() runs them, and no other source of the thread runs then.
class OwnContext {
 public:
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    // Dispatches what is still pending on this context before it stops being the thread default
    // and is released.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;

  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

struct Waiting {
  bool answered = false;
  bool expired = false;
  PortalAnswer answer;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto& waiting = *static_cast<Waiting*>(data);
  // A signal with any other argument type is ignored, and the wait goes on.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  // The @ format hands over a new reference to the results, which GVariantPtr then owns.
  waiting.answer = {response, GVariantPtr(results)};
  waiting.answered = true;
}

gboolean on_expired(gpointer data) {
  static_cast<Waiting*>(data)->expired = true;
  // Removing the source makes the timer fire only once.
  return G_SOURCE_REMOVE;
}

// Listens for the Response of one request object while it lives.
class ResponseSubscription {
 public:
  ResponseSubscription(GDBusConnection* bus, const std::string& path, Waiting& waiting)
      : bus_(bus),
        id_(g_dbus_connection_signal_subscribe(
            bus, PortalConnection::kName, "org.freedesktop.portal.Request", "Response",
            path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, nullptr)) {}
  ~ResponseSubscription() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
  ResponseSubscription(const ResponseSubscription&) = delete;
  ResponseSubscription& operator=(const ResponseSubscription&) = delete;

 private:
  GDBusConnection* bus_;
  guint id_;
};

}  // namespace

Result<std::unique_ptr<PortalConnection>> PortalConnection::open() {
  GError* raw = nullptr;
  // A connection of its own is made from the bus address rather than using the process's shared
  // session-bus connection.
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!address) return fail("there is no session bus (" + error_text(error.get()) + ")");
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  // raw is reused for the second call; the reset takes ownership of whatever error it now holds.
  error.reset(raw);
  if (!bus) return fail("couldn't connect to the session bus (" + error_text(error.get()) + ")");
  // With this off, the bus closing does not end the program.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return std::make_unique<PortalConnection>(Made{}, std::move(bus));
}

Result<GVariantPtr> PortalConnection::call(const char* interface, const char* method,
                                           GVariant* parameters,
                                           std::chrono::milliseconds patience) const {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), kName, kPath, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(patience.count()), nullptr, &raw));
  GErrorPtr error(raw);
  if (!reply) return fail(error_text(error.get()));
  return reply;
}

Result<GVariantPtr> PortalConnection::property(const char* interface, const char* name) const {
  auto reply =
      call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
  // Get answers a (v) tuple; the inner value is unpacked as a new reference that the result owns.
  if (!reply) return Failure{reply.error()};
  GVariant* value = nullptr;
  g_variant_get(reply.value().get(), "(v)", &value);
  return GVariantPtr(value);
}

Result<PortalAnswer> PortalConnection::request(
    const char* interface, const char* method,
    const std::function<GVariant*(const std::string&)>& parameters,
    std::chrono::milliseconds patience) const {
  const std::string token = new_token();
  const std::string path = request_path(token);
  // Made before the subscriptions, so they attach to this context and are dispatched only by the
  // loop below.
  OwnContext context;
  Waiting waiting;
  // Subscribing before the call means a Response sent right after the call returns cannot be
  // missed.
  ResponseSubscription predicted(bus_.get(), path, waiting);
  auto handle = call(interface, method, parameters(token));
  if (!handle) return Failure{handle.error()};
  const char* returned = nullptr;
  // The &o format borrows the path from the reply, which handle keeps alive until request()
  // returns.
  g_variant_get(handle.value().get(), "(&o)", &returned);
  // A portal older than handle tokens names the request object its own way.
  std::optional<ResponseSubscription> other;
  if (path != returned) other.emplace(bus_.get(), returned, waiting);

  GSource* timer = g_timeout_source_new(static_cast<guint>(patience.count()));
  g_source_set_callback(timer, on_expired, &waiting, nullptr);
  // The timer shares the Waiting record with the subscriptions; the loop ends on whichever sets
  // its flag first.
  g_source_attach(timer, context.get());
  while (!waiting.answered && !waiting.expired) g_main_context_iteration(context.get(), TRUE);
  // The timer is detached and released whichever way the wait ended; the subscriptions go when the
  // function returns.
  g_source_destroy(timer);
  g_source_unref(timer);
  if (waiting.answered) return std::move(waiting.answer);

  // Nobody is waiting for the answer any more: the desktop may take its dialog down.
  g_dbus_connection_call(bus_.get(), kName, returned, "org.freedesktop.portal.Request", "Close",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  // The patience is shown in whole seconds, e.g. 25000 ms gives "25 seconds".
  return fail("no answer came within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) +
              " seconds");
}

void PortalConnection::close_session(const std::string& handle) const {
  g_dbus_connection_call(bus_.get(), kName, handle.c_str(), "org.freedesktop.portal.Session",
                         "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
  // Flushing sends the unanswered Close call before the caller goes on and may drop the
  // connection.
  g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
}

std::string PortalConnection::new_token() const {
  // The process id and the atomic counter give tokens such as lirra1234_1, then lirra1234_2.
  return "lirra" + std::to_string(::getpid()) + "_" + std::to_string(++tokens_);
}

std::string PortalConnection::request_path(const std::string& token) const {
  // The sender's unique name without its colon, dots as underscores.
  std::string sender = g_dbus_connection_get_unique_name(bus_.get());
  // A unique name ":1.42" becomes "1_42", so the path is
  // /org/freedesktop/portal/desktop/request/1_42/<token>.
  sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPath) + "/request/" + sender + "/" + token;
}

std::string lookup_string(GVariant* dictionary, const char* key) {
  if (dictionary == nullptr) return {};
  const char* value = nullptr;
  // Both string and object-path values are accepted; any other type or a missing key yields an
  // empty string.
  if (g_variant_lookup(dictionary, key, "&s", &value) ||
      g_variant_lookup(dictionary, key, "&o", &value)) {
    return value;
  }
  return {};
}

}  // namespace lirra::shell::gtk
