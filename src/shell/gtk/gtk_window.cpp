// The two windows: built from the context's table with everything X11 can express, and their
// operations, each run on the main thread.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "shell/gtk/activation.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/tray.h"

namespace lirra::shell::gtk {
namespace {

Failure gone() { return fail("the window is gone"); }

int scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

// The top-left corner of the window's frame on the virtual desktop, in physical pixels; without
// a frame that is the window itself.
Position frame_position(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(window, &frame);
  const int scale = scale_of(widget);
  return {frame.x * scale, frame.y * scale};
}

void set_background(GtkWidget* widget, const context::Rgba& colour) {
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.4f); }", colour.r,
                colour.g, colour.b, colour.a / 255.0);
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void set_icon(GtkWindow* window, const Icon& icon) {
  if (const auto pixbuf = pixbuf_from(icon)) gtk_window_set_icon(window, pixbuf.get());
}

// A transparent window needs a visual with an alpha channel; without one (no compositing
// support on the screen) it stays opaque.
void make_transparent(GtkWidget* widget) {
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
    gtk_widget_set_visual(widget, visual);
  }
  gtk_widget_set_app_paintable(widget, TRUE);
}

// The window manager's functions that the table switches off (minimise, maximise, resize).
void restrict_functions(GtkWidget* widget, const context::WindowConfig& config) {
  unsigned removed = 0;
  if (!config.minimizable) removed |= GDK_FUNC_MINIMIZE;
  if (!config.maximizable) removed |= GDK_FUNC_MAXIMIZE;
  if (!config.resizable) removed |= GDK_FUNC_RESIZE;
  if (!config.closable) removed |= GDK_FUNC_CLOSE;
  if (removed == 0) return;
  gdk_window_set_functions(gtk_widget_get_window(widget),
                           static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  if (core.app != nullptr) core.app->request_close(core.app->window_of(core));
  return TRUE;  // the close handling decides whether the window goes
}

// Before the window maps, so the page has the newest values by its first frame on screen.
void on_show(GtkWidget*, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  if (core.app != nullptr) core.app->deliver_held_events(core);
}

void on_hide(GtkWidget*, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  if (core.app != nullptr) core.app->current_values_audience_changed();
}

// wlroots' X11 window manager (sway and the other wlroots compositors under XWayland) centres every
// floating window it manages, whatever position the program asks for, and offers no "above"
// state.
bool window_manager_places_no_windows() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr || !GDK_IS_X11_SCREEN(screen)) return false;
  const char* name = gdk_x11_screen_get_window_manager_name(screen);
  return name != nullptr && std::string_view(name) == "wlroots wm";
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  if (core.app != nullptr && gtk_widget_get_realized(widget)) {
    core.app->window_moved(core, frame_position(widget));
  }
  return FALSE;
}

}  // namespace

Result<std::shared_ptr<WindowCore>> build_window(GtkApp& app, WebKitWebContext* web_context,
                                                 WebKitWebView* related,
                                                 const context::WindowConfig& config) {
  auto core = std::make_shared<WindowCore>();
  core->config = config;
  core->app = &app;
  core->moves_itself = config.always_on_top && window_manager_places_no_windows();
  GtkWidget* widget = gtk_window_new(core->moves_itself ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  core->window = widget;

  const auto width = static_cast<gint>(config.width);
  const auto height = static_cast<gint>(config.height);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_focus_on_map(window, config.focus_on_create);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_default_size(window, width, height);
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(config.min_width.value_or(0));
    hints.min_height = static_cast<gint>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.transparent) make_transparent(widget);
  if (config.background) set_background(widget, *config.background);
  set_icon(window, app.context().default_icon);

  auto view = create_web_view(app, web_context, related, *core);
  if (!view) {
    core->window = nullptr;
    gtk_widget_destroy(widget);
    return Failure{view.error()};
  }
  core->view = view.value();
  // A window that cannot be resized takes its size from its content.
  if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(core->view), width, height);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(core->view));
  gtk_widget_show(GTK_WIDGET(core->view));
  watch_presses(*core);

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), core.get());
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), core.get());
  g_signal_connect(widget, "show", G_CALLBACK(on_show), core.get());
  g_signal_connect(widget, "hide", G_CALLBACK(on_hide), core.get());
  // Realized now, hidden: the window has its X window (and its position and size) from the
  // start, and the page loads while the window stays in the tray.
  gtk_widget_realize(widget);
  restrict_functions(widget, config);
  return core;
}

void destroy_window(WindowCore& core) {
  if (core.window == nullptr) return;
  GtkWidget* widget = core.window;
  if (core.view != nullptr) g_signal_handlers_disconnect_by_data(core.view, &core);
  core.window = nullptr;
  core.view = nullptr;
  core.app = nullptr;
  core.held_press.reset();
  if (core.reload_source != 0) g_source_remove(std::exchange(core.reload_source, 0));
  if (core.content) g_signal_handlers_disconnect_by_data(core.content.get(), &core);
  g_signal_handlers_disconnect_by_data(widget, &core);
  gtk_widget_destroy(widget);
}

GtkShellWindow::GtkShellWindow(std::shared_ptr<MainQueue> queue, std::shared_ptr<WindowCore> core)
    : queue_(std::move(queue)), core_(std::move(core)), label_(core_->config.label) {}

template <class T>
Result<T> GtkShellWindow::on_window(std::function<Result<T>(WindowCore&)> operation) {
  return queue_->call<T>([core = core_, operation = std::move(operation)]() -> Result<T> {
    if (core->window == nullptr) return gone();
    return operation(*core);
  });
}

Result<bool> GtkShellWindow::is_visible() {
  return on_window<bool>(
      [](WindowCore& core) -> Result<bool> { return gtk_widget_get_visible(core.window) != 0; });
}

// The window shows without taking the focus when its table says it does not take focus when
// created (focus-on-map is off, so GTK marks the map as not user-initiated).
Result<> GtkShellWindow::show() {
  return on_window<void>([](WindowCore& core) -> Result<> {
    // The desktop's token for the activation that shows the window goes with its map.
    const Activation* activation = current_activation();
    if (activation != nullptr && !activation->token.empty()) {
      gtk_window_set_startup_id(GTK_WINDOW(core.window), activation->token.c_str());
    }
    gtk_widget_show(core.window);
    return {};
  });
}

// Queued, not run at once on the main thread: the events emitted before it reach the page first,
// whichever thread emitted them.
Result<> GtkShellWindow::show_current_values(bool shown) {
  return queue_->post([core = core_, shown] {
    if (core->window == nullptr || core->app == nullptr) return;
    core->current_values_shown = shown;
    if (shown && gtk_widget_get_visible(core->window)) {
      core->app->deliver_held_events(*core);
    } else {
      core->app->current_values_audience_changed();
    }
  });
}

Result<> GtkShellWindow::hide() {
  return on_window<void>([](WindowCore& core) -> Result<> {
    gtk_widget_hide(core.window);
    return {};
  });
}

// Re-asserts keep-above and restacks the X window above its siblings; raising does not
// activate, so the focus stays where it is.
Result<> GtkShellWindow::raise_topmost_without_activation() {
  return on_window<void>([](WindowCore& core) -> Result<> {
    gtk_window_set_keep_above(GTK_WINDOW(core.window), TRUE);
    if (GdkWindow* window = gtk_widget_get_window(core.window)) gdk_window_raise(window);
    return {};
  });
}

Result<> GtkShellWindow::unminimize() {
  return on_window<void>([](WindowCore& core) -> Result<> {
    gtk_window_deiconify(GTK_WINDOW(core.window));
    return {};
  });
}

Result<> GtkShellWindow::minimize() {
  return on_window<void>([](WindowCore& core) -> Result<> {
    gtk_window_iconify(GTK_WINDOW(core.window));
    return {};
  });
}

Result<> GtkShellWindow::set_focus() {
  return on_window<void>([](WindowCore& core) -> Result<> {
    GdkWindow* window = gtk_widget_get_window(core.window);
    if (current_activation() != nullptr && window != nullptr && GDK_IS_X11_WINDOW(window) &&
        gtk_widget_get_visible(core.window)) {
      // The user's click went to the panel, so the newest input event of ours is older than it
      // and a window manager would keep the focus where it is: the server's time now is the
      // click's. Presenting would take the activation's token off the window again.
      gdk_window_focus(window, gdk_x11_get_server_time(window));
    } else {
      gtk_window_present(GTK_WINDOW(core.window));
    }
    return {};
  });
}

Result<Size> GtkShellWindow::outer_size() {
  return on_window<Size>([](WindowCore& core) -> Result<Size> {
    const int scale = scale_of(core.window);
    GdkRectangle frame{};
    if (GdkWindow* window = gtk_widget_get_window(core.window)) {
      gdk_window_get_frame_extents(window, &frame);
    } else {
      gtk_window_get_size(GTK_WINDOW(core.window), &frame.width, &frame.height);
    }
    return Size{static_cast<std::uint32_t>(frame.width * scale),
                static_cast<std::uint32_t>(frame.height * scale)};
  });
}

Result<> GtkShellWindow::set_position(Position position) {
  return on_window<void>([position](WindowCore& core) -> Result<> {
    const int scale = scale_of(core.window);
    gtk_window_move(GTK_WINDOW(core.window), position.x / scale, position.y / scale);
    return {};
  });
}

Result<> GtkShellWindow::close() {
  return on_window<void>([](WindowCore& core) -> Result<> {
    core.app->request_close(core.app->window_of(core));
    return {};
  });
}

Result<> GtkShellWindow::start_dragging() {
  return on_window<void>([](WindowCore& core) -> Result<> {
    if (!gtk_widget_get_mapped(core.window)) return fail("the window is not shown");
    return arm_move(core);
  });
}

Result<> GtkShellWindow::toggle_maximize() {
  return on_window<void>([](WindowCore& core) -> Result<> {
    if (!core.config.maximizable) return {};
    GtkWindow* window = GTK_WINDOW(core.window);
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return {};
  });
}

Result<> GtkShellWindow::popup_menu(const Menu& menu) {
  return on_window<void>([menu](WindowCore& core) -> Result<> {
    GtkApp* app = core.app;
    std::weak_ptr<MainQueue> queue = app->queue();
    return gtk::popup_menu(core.window, menu, [app, queue](const std::string& item_id) {
      const auto live = queue.lock();
      if (!live || live->closed() || !app->handlers().on_menu_event) return;
      app->handlers().on_menu_event(*app, item_id);
    });
  });
}

}  // namespace lirra::shell::gtk
