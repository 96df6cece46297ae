// The pages: the app:// scheme that serves the embedded page table, the web view of each
// window with the injected bridge, and the native side of the bridge.

#include <X11/Xlib.h>
#include <libsoup/soup.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x11_handles.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/page_bridge.h"
#include "shell/gtk/page_server.h"

namespace lirra::shell::gtk {
namespace {

using platform::linux_adapters::DisplayPtr;

// What the scheme handler needs, owned by the web context: it outlives any one window.
struct PageSource {
  std::span<const context::PageFile> pages;
  std::string policy;
};

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& source = *static_cast<const PageSource*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  GCharPtr path(g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr));
  PageResponse answer = path ? serve_page(source.pages, path.get(), source.policy)
                             : PageResponse{400, "text/plain", "Bad request", {}};
  GBytesPtr body(g_bytes_new(answer.body.data(), answer.body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void free_page_source(gpointer data) {
  std::unique_ptr<PageSource> owned(static_cast<PageSource*>(data));
}

void send_answer(WebKitScriptMessageReply* reply, JSCContext* values, const std::string& answer) {
  GObjectPtr<JSCValue> value(jsc_value_new_string(values, answer.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

// A page's command call until its answer. An answer that comes soon goes back in the message's
// reply, made in the script values of the call. WebKit lets go of those values ten seconds after
// the last call, and a value made in them later breaks its heap now and then; so a call not
// answered within kReplyWithinMs has its reply say that the answer follows, and the answer goes
// as a script of its own (GtkApp::deliver_answer). Main thread only; held through
// released_on_main.
class PendingCall {
 public:
  static constexpr guint kReplyWithinMs = 5000;

  PendingCall(WebKitScriptMessageReply* reply, JSCContext* values)
      : reply_(webkit_script_message_reply_ref(reply)),
        values_(JSC_CONTEXT(g_object_ref(values))),
        timer_(g_timeout_add(kReplyWithinMs, &PendingCall::on_time_up, this)) {}
  ~PendingCall() { let_go(); }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Whether `answer` went in the reply; when not, the reply has said that it follows.
  bool reply_with(const std::string& answer) {
    if (reply_ == nullptr) return false;
    send_answer(reply_, values_, answer);
    let_go();
    return true;
  }

 private:
  static gboolean on_time_up(gpointer self) {
    auto& call = *static_cast<PendingCall*>(self);
    call.timer_ = 0;
    call.reply_with(std::string(bridge_answer_follows()));
    return G_SOURCE_REMOVE;
  }
  void let_go() {
    if (timer_ != 0) g_source_remove(std::exchange(timer_, 0));
    if (reply_ == nullptr) return;
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    g_object_unref(std::exchange(values_, nullptr));
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* values_;
  guint timer_;
};

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  if (core.app == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "the application has ended");
    return TRUE;
  }
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  core.app->page_message(core, text ? text.get() : "", jsc_value_get_context(value), reply);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& core = *static_cast<WindowCore*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  core.committed_uri = uri != nullptr ? uri : "";
  ++core.page_loads;
}

std::string page_address(const context::AppContext& context, const std::string& page) {
  if (!context.development) return page_url(page);
  std::string url = context.dev_url;
  if (!url.empty() && url.back() != '/') url += '/';
  return url + page;
}

gboolean load_page_again(gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  core.reload_source = 0;
  if (core.app == nullptr || core.view == nullptr) return G_SOURCE_REMOVE;
  core.committed_uri.clear();
  webkit_web_view_load_uri(core.view, page_address(core.app->context(), core.config.page).c_str());
  return G_SOURCE_REMOVE;
}

// A web process can end under the page: a crash, the kernel's out-of-memory killer, or WebKit's
// own network process, which on a loaded machine sometimes has a web process ended just after it
// started. WebKit tells the view of the last only by clearing its address, and it loads a page
// again only once its window shows; a hidden window would stay blank with no bridge, so the
// dashboard's launch routine would never start dictation. The page is loaded again at once, in
// a new process, outside WebKit's own handling of the ended one.
void on_address_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (core.app == nullptr || core.reload_source != 0 || (uri != nullptr && *uri != '\0')) return;
  g_warning("The web process of the window %s ended; loading its page again.",
            core.config.label.c_str());
  core.reload_source = g_idle_add(load_page_again, &core);
}

// The web view's own menu may offer only what works on the text that is selected or edited.
// Its navigation entries (Back, Forward, Stop, Reload) would leave or restart the application's
// page, and these windows open no links or media elsewhere.
bool works_on_text(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
    // Only with the developer tools, which only a development build turns on.
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return true;
    default:
      return false;
  }
}

// Keeps the entries that work on text, with a separator only between two of them.
void keep_text_entries(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> dropped;
  bool separator_allowed = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr; entry = entry->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (pending_separator != nullptr || !separator_allowed) {
        dropped.push_back(item);
      } else {
        pending_separator = item;
      }
      continue;
    }
    if (!works_on_text(webkit_context_menu_item_get_stock_action(item))) {
      dropped.push_back(item);
      continue;
    }
    pending_separator = nullptr;
    separator_allowed = true;
  }
  if (pending_separator != nullptr) dropped.push_back(pending_separator);
  for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
}

// TRUE: no menu shows.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  keep_text_entries(menu);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

struct Origin {
  std::string scheme, host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return std::nullopt;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  Origin origin{scheme != nullptr ? scheme : "", host != nullptr ? host : "",
                g_uri_get_port(parsed)};
  g_uri_unref(parsed);
  return origin;
}

GdkRGBA rgba_of(const context::Rgba& colour) {
  return {colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
}

}  // namespace

bool display_renders_directly() {
  static const bool direct = [] {
    const DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return true;  // GTK reports the missing display itself
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display.get(), "DRI3", &opcode, &event, &error) ||
           XQueryExtension(display.get(), "DRI2", &opcode, &event, &error);
  }();
  return direct;
}

GObjectPtr<WebKitWebContext> create_web_context(GtkApp& app) {
  const auto& context = app.context();
  // The pages' storage (their settings live in local storage) stays with the per-user folder.
  std::string data_folder, cache_folder;
  if (auto data = app.data_dir()) data_folder = (data.value() / "webview").string();
  cache_folder = (std::filesystem::path(g_get_user_cache_dir()) / context.identifier).string();
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_folder.empty() ? nullptr : data_folder.c_str(),
      "base-cache-directory", cache_folder.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> web_context(
      webkit_web_context_new_with_website_data_manager(data.get()));
  std::string extensions = app.web_extensions_dir().string();
#if LIRRA_AUTOMATION
  // Measurements may load a web process extension of their own instead (tests/bench).
  const char* measuring = g_getenv("LIRRA_AUTOMATION_WEB_EXTENSIONS");
  if (measuring != nullptr && measuring[0] != '\0') extensions = measuring;
#endif
  webkit_web_context_set_web_extensions_directory(web_context.get(), extensions.c_str());
  // Local pages from memory: nothing to gain from a page cache.
  webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kPageScheme);
  auto source = std::make_unique<PageSource>(
      PageSource{context.pages, policy_with_script_hashes(context.csp(), context.script_hashes)});
  webkit_web_context_register_uri_scheme(web_context.get(), scheme.c_str(), serve_request,
                                         source.release(), free_page_source);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
  // A secure context, as https is. Not "local": WebKit gives local schemes opaque origins, and
  // the pages' module scripts (fetched in CORS mode) would be refused.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  return web_context;
}

Result<WebKitWebView*> create_web_view(GtkApp& app, WebKitWebContext* web_context,
                                       WebKitWebView* related, WindowCore& core) {
  const auto& context = app.context();
  core.content.reset(webkit_user_content_manager_new());
  const std::string bridge(bridge_script());
  // The bridge goes into the app's own pages only; the development server's address is checked
  // when a call arrives (patterns here cannot name a port).
  const std::string own_pages = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/*";
  const char* const allowed[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             context.development ? nullptr : allowed, nullptr);
  webkit_user_content_manager_add_script(core.content.get(), script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(core.content.get(), signal.c_str(), G_CALLBACK(on_page_message), &core);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          core.content.get(), kBridgeHandler, nullptr)) {
    return fail("cannot register the page bridge");
  }

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), context.development);
  if (!display_renders_directly()) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // A view related to another shares its web process (and so its web context): one process
  // for both pages instead of one each, some 60 MiB less and one process less to wake for
  // every event. Each page keeps its own bridge (content manager) and settings.
  auto* view = WEBKIT_WEB_VIEW(
      related != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                         core.content.get(), "settings", settings.get(), nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                         core.content.get(), "settings", settings.get(), nullptr));
  if (webkit_web_view_get_user_content_manager(view) != core.content.get()) {
    gtk_widget_destroy(GTK_WIDGET(g_object_ref_sink(view)));
    g_object_unref(view);
    return fail("the page's bridge did not reach its web view");
  }
  if (core.config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (core.config.background) {
    const GdkRGBA colour = rgba_of(*core.config.background);
    webkit_web_view_set_background_color(view, &colour);
  }
  // Files dropped on the window are the shell's, not the page's.
  if (core.config.shell_takes_file_drops) gtk_drag_dest_unset(GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &core);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_address_changed), &core);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  webkit_web_view_load_uri(view, page_address(context, core.config.page).c_str());
  return view;
}

bool GtkApp::from_own_pages(WindowCore& core) const {
  const auto page = origin_of(core.committed_uri);
  if (!page) return false;
  if (context_->development) return page == origin_of(context_->dev_url);
  return page->scheme == kPageScheme && page->host == kPageHost;
}

void GtkApp::page_message(WindowCore& core, const std::string& text, JSCContext* values,
                          WebKitScriptMessageReply* reply) {
  if (!from_own_pages(core)) {
    webkit_script_message_reply_return_error_message(
        reply, "calls are accepted only from the application's own pages");
    return;
  }
  auto message = parse_bridge_message(text);
  if (!message) {
    send_answer(reply, values, bridge_answer(Failure{message.error()}));
    return;
  }
  if (message.value().kind == BridgeMessage::Kind::WindowOperation) {
    window_operation(core, message.value().name, values, reply);
    return;
  }
  auto window = window_of(core);
  if (!window) {
    send_answer(reply, values, bridge_answer(fail("the window has closed")));
    return;
  }
  auto pending = released_on_main(queue_, std::make_shared<PendingCall>(reply, values));
  // The queue runs no job once the application has gone, so its jobs may hold it.
  auto respond = [app = this, queue = queue_, pending,
                  asker = std::weak_ptr<WindowCore>(window->core()), page_load = core.page_loads,
                  call = message.value().call](Result<std::string> outcome) {
    (void)queue->run([app, pending, asker, page_load, call, answer = bridge_answer(outcome)] {
      if (!pending->reply_with(answer)) {
        app->deliver_answer(asker, page_load, answer_dispatch_script(call, answer));
      }
    });
  };
  invoke_command(PageCall{message.value().name, message.value().args_json, std::move(window),
                          std::move(respond)});
}

void GtkApp::window_operation(WindowCore& core, const std::string& operation, JSCContext* values,
                              WebKitScriptMessageReply* reply) {
  const auto window = window_of(core);
  const WindowOperation* asked = find_window_operation(operation);
  if (!window || asked == nullptr ||
      !context_->grant.allows(core.config.label, asked->grant_name)) {
    send_answer(reply, values,
                bridge_answer(fail("window." + operation + " is not allowed for the window " +
                                   core.config.label)));
    return;
  }
  const Result<> done = (*window.*asked->run)();
  send_answer(reply, values,
              bridge_answer(done ? Result<std::string>(std::string("null"))
                                 : Result<std::string>(Failure{done.error()})));
}

}  // namespace lirra::shell::gtk
