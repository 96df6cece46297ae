/*
 * Serves a line-based JSON automation protocol on a Unix socket, driven by the GTK main loop.
 * start removes any stale socket file and listens. Each accepted connection becomes a Client with
 * a non-blocking descriptor and a read watch that splits input at line feeds and passes each line
 * to handle. A write watch exists only while output is queued. handle picks the request by its key
 * ("invoke", "listen", "tray_menu", "tray_click", "eval" or "close") and answers with an "ok" or
 * an "error" line that carries the request's id. Answers that come later reach their client
 * through weak pointers, so a connection that has ended by then is skipped. event forwards emitted
 * events to the clients that listen for them and tells the app whether any client hears the
 * current-value events.
 */
#include "shell/gtk/automation.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "shell/gtk/gtk_app.h"
#include "shell/gtk/unix_socket.h"
#include "util/json.h"
#include "util/json_text.h"

namespace lirra::shell::gtk {

// One connection: what it sent that is not a whole line yet, what waits to be written, and the
// events it listens to. Main thread only.
struct AutomationServer::Client {
  FileDescriptor fd;
  guint read_watch = 0;
  guint write_watch = 0;
  std::string input;
  std::string output;
  // Names from "listen" requests; event forwards only these.
  std::set<std::string> events;

  ~Client() { close(); }

  bool open() const { return fd.is_open(); }

  void close() {
    // Removing both watches before closing means no callback runs for this client afterwards;
    // on_writable holds a raw pointer to it.
    if (read_watch != 0) g_source_remove(read_watch);
    if (write_watch != 0) g_source_remove(write_watch);
    read_watch = write_watch = 0;
    fd.close();
  }

  void send(const std::string& line) {
    if (!open()) return;
    output += line;
    output += '\n';
    flush();
  }

  // Writes what the socket takes now; the rest waits for the socket to drain, so that a slow
  // reader never blocks the main loop.
  void flush() {
    while (!output.empty()) {
      // MSG_NOSIGNAL makes a write to a peer that has hung up return an error instead of raising
      // SIGPIPE. EINTR retries and EAGAIN stops with the rest still queued; any other error, or
      // nothing sent, closes the client and drops the queued output.
      const ssize_t sent = ::send(fd.get(), output.data(), output.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (sent <= 0) {
        close();
        return;
      }
      // Only the sent bytes are removed: if 10 of 25 are sent, 15 wait.
      output.erase(0, static_cast<std::size_t>(sent));
    }
    // Keeps at most one write watch: it is removed once the output has drained and added when
    // output remains and no watch exists.
    if (output.empty() && write_watch != 0) {
      g_source_remove(write_watch);
      write_watch = 0;
    } else if (!output.empty() && write_watch == 0) {
      write_watch = g_unix_fd_add(fd.get(), G_IO_OUT, &Client::on_writable, this);
    }
  }

  static gboolean on_writable(gint, GIOCondition, gpointer self) {
    auto& client = *static_cast<Client*>(self);
    // Returning G_SOURCE_REMOVE ends this watch, so the id is cleared first; flush then adds a new
    // watch if output still remains.
    client.write_watch = 0;
    client.flush();
    return G_SOURCE_REMOVE;
  }
};

namespace {

// A JSON text as one line: the answers of the commands never hold a line feed, but a line is
// the frame here, so anything else is written again on one line.
std::string one_line(const std::string& json) {
  // Text without CR or LF is passed through unchanged. Text that does not parse as JSON is sent as
  // a JSON string, so the line still parses. Other text is written again compactly, with invalid
  // UTF-8 replaced instead of throwing, and any line feeds inside strings come out escaped.
  if (json.find_first_of("\r\n") == std::string::npos) return json;
  const Json value = Json::parse(json, nullptr, false);
  if (value.is_discarded()) return json_text::quote(json);
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ok_line(const std::string& id, const std::string& value) {
  // `id` is JSON text already (a dumped value or "null"), so it goes in without quotes.
  return "{\"id\":" + id + ",\"ok\":" + one_line(value) + "}";
}

std::string error_line(const std::string& id, const std::string& message) {
  return "{\"id\":" + id + ",\"error\":" + json_text::quote(message) + "}";
}

std::optional<TrayIconEvent> tray_click(std::string_view text) {
  using Button = TrayIconEvent::Button;
  using State = TrayIconEvent::ButtonState;
  static constexpr std::array<std::tuple<std::string_view, Button, State>, 6> kClicks = {{
      {"left-up", Button::Left, State::Up},
      {"left-down", Button::Left, State::Down},
      {"right-up", Button::Right, State::Up},
      {"right-down", Button::Right, State::Down},
      {"middle-up", Button::Middle, State::Up},
      {"middle-down", Button::Middle, State::Down},
  }};
  for (const auto& [name, button, state] : kClicks) {
    // Unknown text gives nullopt, which handle reports as an unknown tray click.
    if (name == text) return TrayIconEvent{TrayIconEvent::Kind::Click, button, state};
  }
  return std::nullopt;
}

// Replaces a socket file left at `path`.
Result<FileDescriptor> listen_on(const std::filesystem::path& path) {
  // Checked before the unlink, so a rejected path leaves any existing file where it is.
  if (!unix_address(path)) {
    return fail("the automation socket path is too long: " + path.string());
  }
  ::unlink(path.c_str());
  return listen_private(
      path, 8, {"cannot create the automation socket", "cannot listen on " + path.string()});
}

// An evaluation waiting for its page: whom to answer, and with which id.
struct PendingEvaluation {
  std::weak_ptr<AutomationServer::Client> client;
  std::string id;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the pending answer, so it is freed on every path. An undefined result
  // becomes null. Other values are converted to JSON, and if a value cannot be converted the
  // client gets an error. The answer is dropped when the client has gone meanwhile.
  const std::unique_ptr<PendingEvaluation> pending(static_cast<PendingEvaluation*>(data));
  GError* raw_error = nullptr;
  const GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &raw_error));
  const std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, &g_error_free);
  std::string answer;
  if (!value) {
    answer = error_line(pending->id, error ? error->message : "the script failed");
  } else if (jsc_value_is_undefined(value.get())) {
    answer = ok_line(pending->id, "null");  // a body without a return
  } else {
    const GCharPtr json(jsc_value_to_json(value.get(), 0));
    answer = json ? ok_line(pending->id, json.get())
                  : error_line(pending->id, "the result has no JSON form");
  }
  if (const auto client = pending->client.lock()) client->send(answer);
}

}  // namespace

// What a client's read watch needs; freed with the watch.
struct AutomationServer::Watch {
  AutomationServer* server;
  std::weak_ptr<Client> client;
};

AutomationServer::AutomationServer(Key, GtkApp& app, FileDescriptor fd, std::filesystem::path path)
    : app_(app), fd_(std::move(fd)), path_(std::move(path)) {
  // The watch gets `this` as its data; the destructor removes it before the object goes.
  watch_ = g_unix_fd_add(fd_.get(), G_IO_IN, &AutomationServer::on_incoming, this);
}

Result<std::unique_ptr<AutomationServer>> AutomationServer::start(
    GtkApp& app, const std::filesystem::path& path) {
  auto fd = listen_on(path);
  if (!fd) return Failure{fd.error()};
  return std::make_unique<AutomationServer>(Key{}, app, std::move(fd).value(), path);
}

// The socket goes before the clients: a client that connects again as soon as its connection
// ends must not reach a listener that is about to close with the connection unaccepted.
AutomationServer::~AutomationServer() {
  if (watch_ != 0) g_source_remove(watch_);
  fd_.close();
  ::unlink(path_.c_str());
  clients_.clear();
}

gboolean AutomationServer::on_incoming(gint, GIOCondition, gpointer self) {
  static_cast<AutomationServer*>(self)->accept_client();
  // The watch stays even when accept fails, so one failed accept does not stop the listening.
  return G_SOURCE_CONTINUE;
}

void AutomationServer::accept_client() {
  // The accepted socket is non-blocking, so recv and flush never stall the main loop; SOCK_CLOEXEC
  // keeps it out of child processes.
  FileDescriptor fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.is_open()) return;
  auto client = std::make_shared<Client>();
  client->fd = std::move(fd);
  // clients_ owns the client, and the Watch holds it only weakly, so a watch never keeps a client
  // alive. Closed clients are pruned in event.
  clients_.push_back(client);
  // The watch's data lives as long as the watch: the client removes it when it closes.
  auto watch = std::make_unique<Watch>(Watch{this, client});
  // The destroy function frees the Watch whenever the source ends, whether close removes it or the
  // callback returns G_SOURCE_REMOVE.
  client->read_watch = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, client->fd.get(), G_IO_IN, &AutomationServer::on_client_input,
      watch.release(),
      [](gpointer data) { std::unique_ptr<Watch> owned(static_cast<Watch*>(data)); });
}

gboolean AutomationServer::on_client_input(gint fd, GIOCondition, gpointer data) {
  auto& watch = *static_cast<Watch*>(data);
  const auto client = watch.client.lock();
  if (!client) return G_SOURCE_REMOVE;
  char buffer[4096];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  // An interrupted read, or a wake-up with nothing to read, keeps the watch.
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
    return G_SOURCE_CONTINUE;
  }
  if (got <= 0) {
    // A zero result means the peer closed. The id is cleared before close, so close does not
    // remove the source that is being dispatched now.
    client->read_watch = 0;  // removed by returning G_SOURCE_REMOVE
    client->close();
    return G_SOURCE_REMOVE;
  }
  client->input.append(buffer, static_cast<std::size_t>(got));
  // One read may hold several lines, and a partial line waits in `input`: "a\nb\nc" handles "a"
  // and "b" and keeps "c".
  for (auto end = client->input.find('\n'); end != std::string::npos;
       end = client->input.find('\n')) {
    std::string line = client->input.substr(0, end);
    client->input.erase(0, end + 1);
    watch.server->handle(client, line);
    // Handling a line can close the client (a send that fails), and then reading stops.
    if (!client->open()) {
      client->read_watch = 0;
      return G_SOURCE_REMOVE;
    }
  }
  return G_SOURCE_CONTINUE;
}

void AutomationServer::handle(const std::shared_ptr<Client>& client, const std::string& line) {
  // Parsing without exceptions gives a discarded value for bad JSON. That value is not an object,
  // so the answer carries id null.
  const Json request = Json::parse(line, nullptr, false);
  if (!request.is_object()) {
    client->send(error_line("null", "a request is one JSON object per line"));
    return;
  }
  // The id is echoed back as JSON text of any type; without one the answer carries null.
  const std::string id = request.contains("id") ? request["id"].dump() : "null";
  // Only string values count. {"invoke":5} finds no request key and is answered "unknown request".
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };

  if (const auto name = text("invoke")) {
    const auto args = request.find("args");
    const std::string args_json =
        args == request.end() ? "{}" : args->dump(-1, ' ', false, Json::error_handler_t::replace);
    auto queue = app_.queue();
    std::weak_ptr<Client> weak = client;
    // The answer is sent through the app's queue, not directly, and the client is held weakly, so
    // an answer for a closed connection is dropped. The result of queue->run is ignored.
    auto respond = [queue, weak, id](Result<std::string> outcome) {
      std::string answer = outcome ? ok_line(id, outcome.value()) : error_line(id, outcome.error());
      (void)queue->run([weak, answer = std::move(answer)] {
        if (const auto live = weak.lock()) live->send(answer);
      });
    };
    app_.invoke_command(PageCall{*name, args_json, app_.get_window("main"), std::move(respond)});
    return;
  }
  if (const auto event = text("listen")) {
    // A set, so listening twice is harmless. The current-value state is computed again because
    // this may be the first listener for such an event.
    client->events.insert(*event);
    tell_who_hears_current_values();
    client->send(ok_line(id, "null"));
    return;
  }
  if (const auto item = text("tray_menu")) {
    const auto tray = app_.tray_handlers();
    if (!tray || !tray->on_menu_event) {
      client->send(error_line(id, "there is no tray"));
      return;
    }
    // The tray handler runs synchronously; the answer follows once it returns.
    tray->on_menu_event(app_, *item);
    client->send(ok_line(id, "null"));
    return;
  }
  if (const auto click = text("tray_click")) {
    const auto tray = app_.tray_handlers();
    const auto event = tray_click(*click);
    if (!tray || !tray->on_icon_event || !event) {
      // An unknown click name is reported first, even when there is no tray.
      client->send(error_line(id, !event ? "unknown tray click " + *click : "there is no tray"));
      return;
    }
    tray->on_icon_event(app_, *event);
    client->send(ok_line(id, "null"));
    return;
  }
  if (const auto label = text("eval")) {
    const auto script = text("script");
    if (!script) {
      client->send(error_line(id, "an eval request needs a script"));
      return;
    }
    evaluate(client, id, *label, *script);
    return;
  }
  if (const auto label = text("close")) {
    const auto window = app_.get_window(*label);
    if (!window) {
      client->send(error_line(id, "there is no window " + *label));
      return;
    }
    // Goes through the window's own close, and the answer reports its result.
    const auto closed = window->close();
    client->send(closed ? ok_line(id, "null") : error_line(id, closed.error()));
    return;
  }
  client->send(error_line(id, "unknown request"));
}

void AutomationServer::evaluate(const std::shared_ptr<Client>& client, const std::string& id,
                                const std::string& label, const std::string& script) {
  // Only a GtkShellWindow has a web view; any other window, or no window, gets "there is no
  // window".
  const auto window = std::dynamic_pointer_cast<GtkShellWindow>(app_.get_window(label));
  WebKitWebView* view = window ? window->core()->view : nullptr;
  if (view == nullptr) {
    client->send(error_line(id, "there is no window " + label));
    return;
  }
  // The callback owns the pending answer; the call keeps the view alive until it runs.
  auto pending = std::make_unique<PendingEvaluation>(PendingEvaluation{client, id});
  // The script runs as a function body with an explicit length, with no arguments, world name,
  // source URI or cancellable.
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
      &on_evaluated, pending.release());
}

void AutomationServer::event(const std::string& name, const std::string& payload) {
  // Closed clients are pruned here before listeners are counted; apart from the destructor, this
  // is the only place clients_ shrinks.
  std::erase_if(clients_, [](const auto& client) { return !client->open(); });
  tell_who_hears_current_values();
  for (const auto& client : clients_) {
    if (client->events.count(name) == 0) continue;
    client->send("{\"event\":" + json_text::quote(name) + ",\"payload\":" + one_line(payload) +
                 "}");
  }
}

void AutomationServer::tell_who_hears_current_values() {
  const bool heard = std::any_of(clients_.begin(), clients_.end(), [](const auto& client) {
    return client->open() &&
           std::any_of(client->events.begin(), client->events.end(),
                       [](const std::string& name) { return carries_current_value(name); });
  });
  // The app is told only when the answer changes. Closed clients count as not listening.
  if (heard == current_values_heard_) return;
  current_values_heard_ = heard;
  app_.current_values_heard(heard);
}

}  // namespace lirra::shell::gtk
