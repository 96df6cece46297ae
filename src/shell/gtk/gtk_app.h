#pragma once

// The application object of the GTK shell and its windows. Everything GTK and WebKit is touched
// on the main thread only; other threads reach it through the main queue.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "shell/gtk/glib_handles.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/page_collections.h"
#include "shell/gtk/shortcut_backend.h"
#include "shell/shell.h"

namespace lirra::shell::gtk {

class GtkApp;
class ExitSignals;

// The press of a pointer button in progress on a window's page, as GTK delivered it to the view.
// A move of the window starts only from it, while its button is still down.
struct HeldPress {
  guint button = 0;
  double x_root = 0;  // where the press was, on the screen in logical pixels
  double y_root = 0;
  GdkDevice* device = nullptr;  // the display's, alive as long as it is
  bool repeated = false;        // the second (or third) press of a double (or triple) click
  bool armed = false;           // the page has asked for a move with it
  bool moving = false;          // the window is being moved with it
  // Where the window's top-left corner was when the move began, in logical pixels; a window that
  // moves itself follows the pointer from there.
  int window_x = 0;
  int window_y = 0;
};

// One window as the main thread holds it. `window` and `view` are null once it is gone.
struct WindowCore {
  context::WindowConfig config;
  GtkApp* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  std::string committed_uri;  // the page now shown; the bridge answers only the app's own
  std::optional<Position> last_position;
  // While the window is hidden: the newest script of each event that only carries a current
  // value, delivered when the window shows instead of every one as it comes.
  std::map<std::string, std::string> held_events;
  // Whether the page shows those values now (Window::show_current_values); they are held while
  // it does not, as while the window is hidden.
  bool current_values_shown = true;
  std::optional<HeldPress> held_press;  // from the press until its release
  // A window kept on top that the window manager would neither place nor keep there is one of
  // the X server's own (override-redirect): it stands where the program puts it, above the
  // managed windows, and moves itself when it is dragged.
  bool moves_itself = false;
  guint reload_source = 0;       // the page's next load, queued after its web process ended
  std::uint64_t page_loads = 0;  // pages committed so far; a call's answer goes to its own
};

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(std::shared_ptr<MainQueue> queue, std::shared_ptr<WindowCore> core);

  std::string label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<> show() override;
  Result<> hide() override;
  Result<> raise_topmost_without_activation() override;
  Result<> unminimize() override;
  Result<> minimize() override;
  Result<> set_focus() override;
  Result<Size> outer_size() override;
  Result<> set_position(Position position) override;
  Result<> close() override;
  Result<> start_dragging() override;
  Result<> toggle_maximize() override;
  Result<> popup_menu(const Menu& menu) override;
  Result<> show_current_values(bool shown) override;

  // Main thread only.
  const std::shared_ptr<WindowCore>& core() const { return core_; }

 private:
  // Runs `operation` on the main thread with the live window, waiting for its answer.
  template <class T>
  Result<T> on_window(std::function<Result<T>(WindowCore&)> operation);

  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<WindowCore> core_;
  std::string label_;
};

// Tests of the tray reach its handlers through the automation socket.
struct TrayHandlers {
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
  std::function<void(App&, const std::string&)> on_menu_event;
};

// The microphone level, a dozen times a second, is a current value: each one replaces the one
// before. A page that does not show it now (its window is hidden, or the pill between
// recordings) is given only the newest once it shows it again; waking the web process, or the
// main thread, for every one costs more than the rest of listening together.
inline bool carries_current_value(std::string_view event) { return event == "lirra://level"; }

class GtkApp final : public App {
 public:
  // `executable` is the program's file as it was at start-up; the resources are found beside it.
  GtkApp(std::shared_ptr<const context::AppContext> context, Handlers handlers,
         std::filesystem::path executable);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  WindowHandle get_window(std::string_view label) override;
  Result<> run_on_main(std::function<void()> job) override;
  bool on_main_thread() const override;
  Result<> emit(std::string_view event, std::string payload_json) override;
  bool shows_current_values() const override { return current_values_shown_.load(); }
  Result<std::filesystem::path> data_dir() override;
  Result<std::filesystem::path> resource_dir() override;
  // The folder of the program's web process extension (web_process/page_collector.cpp).
  std::filesystem::path web_extensions_dir() const;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec spec) override;
  Result<> register_shortcut(const Accelerator& accelerator) override;
  Result<> unregister_all_shortcuts() override;
  std::vector<std::string> take_session_notes() override;
  void exit(int code) override;
  void restart() override;

  // The event loop, on the main thread: creates the windows when it has started, runs the setup
  // routine, and returns the exit code once the loop has ended and the exit event is delivered.
  // What other threads let go of is released on the main thread before the windows and the web
  // context go (see MainQueue).
  int run();
  // Main thread, before `run`: `stop` runs once the loop has ended, before the exit event, so that
  // a part of the shell that takes requests from outside (the automation socket) takes none
  // while the program is torn down.
  void stop_with_loop(std::function<void()> stop) { stop_with_loop_ = std::move(stop); }
  bool restart_requested() const { return restart_; }
  // Main thread: from now on SIGTERM, SIGINT and SIGHUP end the program as exit(0) does.
  void watch_exit_signals();

  // Main thread: the window system's close and the pages' own close go through here.
  void request_close(const std::shared_ptr<GtkShellWindow>& window);
  void window_moved(WindowCore& core, Position position);
  // Main thread, as the window shows or its page shows the current values again: the events
  // held back meanwhile.
  void deliver_held_events(WindowCore& core);
  // Main thread, after a window showed or hid or its page changed what it shows.
  void current_values_audience_changed();
  // Main thread: whether a listener of the automation socket hears the current values, which
  // then all reach the main thread as other events do.
  void current_values_heard(bool heard);
  // A page's call through the bridge; `values` is the message's script context, which makes the
  // reply's value while the message is handled.
  void page_message(WindowCore& core, const std::string& text, JSCContext* values,
                    WebKitScriptMessageReply* reply);
  // Any thread: a call of a command, from a page or the automation socket. Only the first outcome
  // reaches `call.respond`, whoever settles it; a name no handler knows is rejected.
  void invoke_command(PageCall call);

  const context::AppContext& context() const { return *context_; }
  const Handlers& handlers() const { return handlers_; }
  const std::shared_ptr<MainQueue>& queue() const { return queue_; }
  std::shared_ptr<GtkShellWindow> window_of(const WindowCore& core);
  std::optional<TrayHandlers> tray_handlers();

  // Before `run`: where the ports' lines for the activity list come from.
  void set_platform_notes(std::function<std::vector<std::string>()> notes) {
    platform_notes_ = std::move(notes);
  }

  // Every emitted event also goes to these (the automation socket's listeners); main thread.
  using EventObserver = std::function<void(const std::string& event, const std::string& payload)>;
  void set_event_observer(EventObserver observer) { event_observer_ = std::move(observer); }

 private:
  void start();
  // Main thread: the desktop's shortcuts where a Wayland session's portal offers them, else X11
  // key grabs.
  void pick_shortcuts();
  void use_x11_shortcuts(std::string note);
  ShortcutBackend::Callback shortcut_callback(bool from_other_threads);
  void destroy_windows();
  void deliver_event(const std::string& event, const std::string& payload);
  // `name` beside the executable or under its prefix's lib/halvet-lirra, else `in_build`.
  std::filesystem::path installed_folder(const char* name, const char* in_build) const;
  std::vector<std::shared_ptr<GtkShellWindow>> windows_now();
  // Main thread: the views that show the program's own pages now.
  std::vector<WebKitWebView*> own_page_views();
  // Main thread: a command's answer to the page that called it, while that page is still shown.
  void deliver_answer(const std::weak_ptr<WindowCore>& asker, std::uint64_t page_load,
                      const std::string& script);
  void quit(int code, bool restart);
  void window_operation(WindowCore& core, const std::string& operation, JSCContext* values,
                        WebKitScriptMessageReply* reply);
  bool from_own_pages(WindowCore& core) const;

  std::shared_ptr<const context::AppContext> context_;
  Handlers handlers_;
  std::filesystem::path executable_;
  std::shared_ptr<MainQueue> queue_;
  GObjectPtr<WebKitWebContext> web_context_;
  PageCollections page_collections_{[this] { return own_page_views(); }};

  std::mutex mutex_;  // guards the window table, the tray handlers and the unshown values
  std::vector<std::shared_ptr<GtkShellWindow>> windows_;  // in creation order
  std::optional<TrayHandlers> tray_handlers_;
  std::atomic<bool> current_values_shown_{false};
  bool current_values_heard_ = false;  // guarded by mutex_
  // The newest current value of each event while nothing shows or hears it; guarded by mutex_.
  std::map<std::string, std::string, std::less<>> unshown_values_;

  std::unique_ptr<ShortcutBackend> shortcuts_;
  bool portal_shortcuts_ = false;
  std::function<std::vector<std::string>()> platform_notes_;
  bool platform_notes_taken_ = false;
  std::vector<std::string> session_notes_;  // main thread
  std::unique_ptr<ExitSignals> exit_signals_;
  EventObserver event_observer_;
  std::function<void()> stop_with_loop_;
  std::optional<int> exit_code_;
  bool restart_ = false;
};

// The message of a failure while the application is built.
std::string build_error(const context::AppContext& context, const std::string& description);

// Main thread: creates the window of `config` with its web view, hidden and realized; the view
// shares the web process of `related` when one is given.
Result<std::shared_ptr<WindowCore>> build_window(GtkApp& app, WebKitWebContext* web_context,
                                                 WebKitWebView* related,
                                                 const context::WindowConfig& config);
// Main thread: disconnects and destroys the window; its handles report it gone from now on.
void destroy_window(WindowCore& core);

// Main thread: follows the presses and releases of the pointer's buttons on the window's view.
void watch_presses(WindowCore& core);
// Main thread: the window is to move with the pointer once it moves with the press in progress
// held, as on a title bar; fails when no press of the primary button is held now.
Result<> arm_move(WindowCore& core);

// The web view of one window: the page's context, the bridge and the page address; in the web
// process of `related` when one is given.
Result<WebKitWebView*> create_web_view(GtkApp& app, WebKitWebContext* web_context,
                                       WebKitWebView* related, WindowCore& core);
// Whether the X display (DISPLAY) offers direct rendering, DRI3 or DRI2. X servers without it
// (Xvfb, Xvnc, remote displays) leave GL to Mesa's software rasteriser, which GDK and WebKit are
// then kept away from where they can be. Asked once, on a connection of its own: GDK needs the
// answer before it opens the display.
bool display_renders_directly();

// The shared web context: the app:// scheme serving the page table, its data folder.
GObjectPtr<WebKitWebContext> create_web_context(GtkApp& app);

}  // namespace lirra::shell::gtk
