// The application object: the main loop and its start, the window table, events to the pages,
// folders, monitors, the GTK services (tray, menus, shortcuts) and the way out.

#include "shell/gtk/gtk_app.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#include "platform/linux/adapters.h"
#include "shell/gtk/exit_signals.h"
#include "shell/gtk/global_shortcuts.h"
#include "shell/gtk/page_bridge.h"
#include "shell/gtk/portal_shortcuts.h"
#include "shell/gtk/tray.h"
#include "util/fatal.h"

namespace lirra::shell::gtk {
namespace {

Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return {{area.x * scale, area.y * scale},
          {static_cast<std::uint32_t>(area.width * scale),
           static_cast<std::uint32_t>(area.height * scale)}};
}

bool page_shows_current_values(const WindowCore& core) {
  return core.window != nullptr && gtk_widget_get_visible(core.window) && core.current_values_shown;
}

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

std::string build_error(const context::AppContext& context, const std::string& description) {
  return "error while building " + context.product_name + ": " + description;
}

GtkApp::GtkApp(std::shared_ptr<const context::AppContext> context, Handlers handlers,
               std::filesystem::path executable)
    : context_(std::move(context)),
      handlers_(std::move(handlers)),
      executable_(std::move(executable)),
      queue_(std::make_shared<MainQueue>()) {}

GtkApp::~GtkApp() {
  queue_->close();
  queue_->run_releases();
  destroy_windows();
}

std::vector<std::shared_ptr<GtkShellWindow>> GtkApp::windows_now() {
  std::lock_guard lock(mutex_);
  return windows_;
}

WindowHandle GtkApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    if (window->label() == label) return window;
  }
  return nullptr;
}

std::shared_ptr<GtkShellWindow> GtkApp::window_of(const WindowCore& core) {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_) {
    if (window->core().get() == &core) return window;
  }
  return nullptr;
}

Result<> GtkApp::run_on_main(std::function<void()> job) { return queue_->run(std::move(job)); }

bool GtkApp::on_main_thread() const { return queue_->on_main(); }

// Always queued, also from the main thread, so that the pages see the events in the order in
// which they were emitted whatever thread emitted them. A current value that no page shows and
// no listener of the automation socket hears is only kept, newest first, without waking the main
// thread for it; the first page to show the current values again gets it.
Result<> GtkApp::emit(std::string_view event, std::string payload_json) {
  if (carries_current_value(event)) {
    std::lock_guard lock(mutex_);
    if (!current_values_shown_ && !current_values_heard_) {
      unshown_values_[std::string(event)] = std::move(payload_json);
      return {};
    }
  }
  return queue_->post([this, event = std::string(event), payload = std::move(payload_json)] {
    deliver_event(event, payload);
  });
}

void GtkApp::deliver_event(const std::string& event, const std::string& payload) {
  const std::string script = event_dispatch_script(event, payload);
  const auto windows = windows_now();
  const bool current_value = carries_current_value(event);
  for (const auto& window : windows) {
    WindowCore& core = *window->core();
    // What the program says is for its own pages only, never for a page of another origin.
    if (core.view == nullptr || !from_own_pages(core)) continue;
    if (current_value) {
      if (!page_shows_current_values(core)) {
        core.held_events[event] = script;
        continue;
      }
      core.held_events.erase(event);
    }
    evaluate(core.view, script);
    page_collections_.pages_worked();
  }
  if (event_observer_) event_observer_(event, payload);
}

std::vector<WebKitWebView*> GtkApp::own_page_views() {
  std::vector<WebKitWebView*> views;
  for (const auto& window : windows_now()) {
    WindowCore& core = *window->core();
    if (core.view != nullptr && from_own_pages(core)) views.push_back(core.view);
  }
  return views;
}

void GtkApp::deliver_answer(const std::weak_ptr<WindowCore>& asker, std::uint64_t page_load,
                            const std::string& script) {
  const auto core = asker.lock();
  if (!core || core->view == nullptr || core->page_loads != page_load) return;
  if (!from_own_pages(*core)) return;
  evaluate(core->view, script);
}

void GtkApp::deliver_held_events(WindowCore& core) {
  current_values_audience_changed();
  if (!core.current_values_shown) return;
  auto held = std::exchange(core.held_events, {});
  if (core.view == nullptr || !from_own_pages(core)) return;
  for (const auto& [event, script] : held) evaluate(core.view, script);
}

void GtkApp::current_values_audience_changed() {
  std::map<std::string, std::string, std::less<>> kept;
  {
    std::lock_guard lock(mutex_);
    current_values_shown_ = std::any_of(windows_.begin(), windows_.end(), [](const auto& window) {
      return page_shows_current_values(*window->core());
    });
    if (current_values_shown_ || current_values_heard_) kept = std::exchange(unshown_values_, {});
  }
  // Newer than what a window holds: delivering them drops the held ones.
  for (const auto& [event, payload] : kept) deliver_event(event, payload);
}

void GtkApp::current_values_heard(bool heard) {
  {
    std::lock_guard lock(mutex_);
    current_values_heard_ = heard;
  }
  if (heard) current_values_audience_changed();
}

Result<std::filesystem::path> GtkApp::data_dir() {
  auto roaming = platform::linux_adapters::roaming_data_dir();
  if (!roaming) return roaming;
  return roaming.value() / context_->identifier;
}

// The bundled resources and the web process extension sit beside the executable, or, once
// installed under a prefix, in lib/halvet-lirra beside its bin folder; a program run from its
// build folder uses the source tree's resources and the build's extension instead.
Result<std::filesystem::path> GtkApp::resource_dir() {
  return installed_folder("resources", LIRRA_SOURCE_RESOURCES_DIR);
}

std::filesystem::path GtkApp::web_extensions_dir() const {
  return installed_folder("web-extensions", LIRRA_BUILD_WEB_EXTENSIONS_DIR);
}

std::filesystem::path GtkApp::installed_folder(const char* name, const char* in_build) const {
  std::error_code error;
  const auto folder = executable_.parent_path();
  for (const auto& candidate :
       {folder / name, folder.parent_path() / "lib" / "halvet-lirra" / name}) {
    if (std::filesystem::is_directory(candidate, error)) return candidate;
  }
  return std::filesystem::path(in_build);
}

Result<std::vector<Monitor>> GtkApp::monitors() {
  return queue_->call<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("there is no display");
    std::vector<Monitor> out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
        out.push_back(monitor_of(monitor));
      }
    }
    return out;
  });
}

Result<std::optional<Monitor>> GtkApp::primary_monitor() {
  return queue_->call<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("there is no display");
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(primary));
  });
}

std::optional<TrayHandlers> GtkApp::tray_handlers() {
  std::lock_guard lock(mutex_);
  return tray_handlers_;
}

Result<std::shared_ptr<TrayIcon>> GtkApp::create_tray(TraySpec tray_spec) {
  TrayHandlers handlers{tray_spec.on_icon_event, tray_spec.on_menu_event};
  auto tray = queue_->call<std::shared_ptr<TrayIcon>>(
      [this, tray_spec = std::move(tray_spec)]() mutable -> Result<std::shared_ptr<TrayIcon>> {
        auto made =
            gtk::create_tray(*this, std::move(tray_spec), TrayOptions{context_->identifier});
        if (!made) return made;
        // The caller may let go of the tray on any thread.
        return released_on_main(queue_, std::move(made).value());
      });
  if (tray) {
    std::lock_guard lock(mutex_);
    tray_handlers_ = std::move(handlers);
  }
  return tray;
}

Result<> GtkApp::register_shortcut(const Accelerator& accelerator) {
  return queue_->call<void>([this, accelerator]() -> Result<> {
    if (!shortcuts_) return fail("global shortcuts are not available");
    auto registered = shortcuts_->register_shortcut(accelerator);
    if (!registered && portal_shortcuts_) {
      // The desktop's answer stands for this run: the registrations from now on are key grabs,
      // which work at least while an X11 window has the focus, and the user is not asked again.
      use_x11_shortcuts("The desktop did not bind the hotkey (" + registered.error() +
                        "): it works only while an X11 (XWayland) window has the focus.");
    }
    return registered;
  });
}

std::vector<std::string> GtkApp::take_session_notes() {
  auto taken = queue_->call<std::vector<std::string>>([this]() -> Result<std::vector<std::string>> {
    if (!std::exchange(platform_notes_taken_, true) && platform_notes_) {
      for (auto& line : platform_notes_()) {
        if (!line.empty()) session_notes_.push_back(std::move(line));
      }
    }
    return std::exchange(session_notes_, {});
  });
  if (!taken) return {};
  return std::move(taken).value();
}

Result<> GtkApp::unregister_all_shortcuts() {
  return queue_->call<void>([this]() -> Result<> {
    if (!shortcuts_) return fail("global shortcuts are not available");
    return shortcuts_->unregister_all();
  });
}

void GtkApp::exit(int code) {
  (void)queue_->run([this, code] { quit(code, false); });
}

void GtkApp::restart() {
  (void)queue_->run([this] { quit(0, true); });
}

void GtkApp::watch_exit_signals() {
  exit_signals_ = std::make_unique<ExitSignals>([this] { exit(0); });
}

void GtkApp::quit(int code, bool restart) {
  if (exit_code_) return;  // the first request decides
  exit_code_ = code;
  restart_ = restart;
  // Whatever asked for the exit, a signal from now on ends the program at once.
  exit_signals_.reset();
  if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::ExitRequested);
  // An exit asked for before the loop runs keeps it from starting (see run).
  if (gtk_main_level() > 0) gtk_main_quit();
}

int GtkApp::run() {
  if (!exit_code_) {
    (void)queue_->post([this] { start(); });
    gtk_main();
  }
  if (auto stop = std::exchange(stop_with_loop_, nullptr)) stop();
  if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::Exit);
  // Nothing queued after the exit event runs; callers still waiting for an answer get a failure.
  queue_->close();
  queue_->run_releases();
  shortcuts_.reset();
  destroy_windows();
  web_context_.reset();
  // Lets GTK and WebKit finish what the destruction started; what other threads let go of
  // meanwhile is released between the turns.
  for (int turn = 0; turn < 100; ++turn) {
    queue_->run_releases();
    if (!g_main_context_iteration(nullptr, FALSE)) break;
  }
  queue_->run_releases();
  return exit_code_.value_or(0);
}

ShortcutBackend::Callback GtkApp::shortcut_callback(bool from_other_threads) {
  auto deliver = [this, weak = std::weak_ptr<MainQueue>(queue_)](const std::string& accelerator,
                                                                 ShortcutState state) {
    const auto queue = weak.lock();
    if (!queue || queue->closed() || !handlers_.on_shortcut) return;
    handlers_.on_shortcut(*this, accelerator, state);
  };
  if (!from_other_threads) return deliver;
  // The portal's thread: both events go through the main loop, in the order they came.
  return [weak = std::weak_ptr<MainQueue>(queue_), deliver](const std::string& accelerator,
                                                            ShortcutState state) {
    if (const auto queue = weak.lock()) {
      (void)queue->post([deliver, accelerator, state] { deliver(accelerator, state); });
    }
  };
}

void GtkApp::use_x11_shortcuts(std::string note) {
  shortcuts_ = std::make_unique<GlobalShortcuts>(shortcut_callback(false));
  portal_shortcuts_ = false;
  if (!note.empty()) session_notes_.push_back(std::move(note));
}

void GtkApp::pick_shortcuts() {
  if (!platform::linux_adapters::wayland_session()) return use_x11_shortcuts({});
  auto portal = PortalShortcuts::open(context_->identifier, shortcut_callback(true));
  if (!portal) {
    return use_x11_shortcuts("This Wayland desktop offers no global shortcuts (" + portal.error() +
                             "): the hotkey works only while an X11 (XWayland) window has the "
                             "focus.");
  }
  shortcuts_ = std::move(portal).value();
  portal_shortcuts_ = true;
}

void GtkApp::start() {
  pick_shortcuts();
  web_context_ = create_web_context(*this);
  WebKitWebView* first_view = nullptr;  // the later pages share its web process
  for (const auto& config : context_->windows) {
    auto core = build_window(*this, web_context_.get(), first_view, config);
    if (!core) fatal_exit(build_error(*context_, core.error()));
    if (first_view == nullptr) first_view = core.value()->view;
    // Handles to the window go to other threads; its core (the page's bridge) goes on this one.
    auto main_core = released_on_main(queue_, std::move(core).value());
    std::lock_guard lock(mutex_);
    windows_.push_back(std::make_shared<GtkShellWindow>(queue_, std::move(main_core)));
  }
  if (handlers_.setup) {
    if (auto setup = handlers_.setup(*this); !setup)
      fatal_exit("Failed to setup app: " + setup.error());
  }
  if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::Ready);
}

void GtkApp::invoke_command(PageCall call) {
  // Answers come from any thread, and a handler may answer and still decline the name.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto respond = [answered, answer = std::move(call.respond)](Result<std::string> outcome) {
    if (!answered->exchange(true)) answer(std::move(outcome));
  };
  call.respond = respond;
  const std::string name = call.name;
  const bool handled = handlers_.invoke && handlers_.invoke(*this, std::move(call));
  if (!handled) respond(fail("Command " + name + " not found"));
}

void GtkApp::request_close(const std::shared_ptr<GtkShellWindow>& window) {
  if (!window) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  if (handlers_.on_window_event) handlers_.on_window_event(*this, window, event);
  if (event.prevent_close) return;
  {
    std::lock_guard lock(mutex_);
    std::erase(windows_, window);
  }
  destroy_window(*window->core());
  current_values_audience_changed();
}

void GtkApp::window_moved(WindowCore& core, Position position) {
  if (core.last_position == position) return;
  core.last_position = position;
  const auto window = window_of(core);
  if (!window || !handlers_.on_window_event) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::Moved;
  event.position = position;
  handlers_.on_window_event(*this, window, event);
}

void GtkApp::destroy_windows() {
  page_collections_.cancel();
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
  }
  for (const auto& window : windows) destroy_window(*window->core());
}

}  // namespace lirra::shell::gtk
