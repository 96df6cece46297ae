#pragma once

// The desktop shell as the rest of the program sees it: windows looked up by label, work handed
// to the main thread, events to every page, state looked up by type, the tray, menus, global
// shortcuts, monitors and the way out. The GTK implementation lives in shell/gtk; tests use
// shell/fake.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/accelerator.h"
#include "shell/state_registry.h"
#include "util/result.h"

namespace lirra::shell {

// Physical pixels on the virtual desktop.
struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A whole monitor (not only its work area), in physical pixels.
struct Monitor {
  Position position;
  Size size;
};

struct MenuItem {
  enum class Kind { Normal, Check, Separator };
  Kind kind = Kind::Normal;
  std::string id;  // compared as exact bytes
  std::string text;
  bool checked = false;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

// A handle to one window. Copies refer to the same window. Window operations belong on the main
// thread; a query made from another thread waits for the main thread's answer.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  // Moves the window to the top of the always-on-top band without moving, resizing or
  // activating it, so the focus stays where the user left it.
  virtual Result<> raise_topmost_without_activation() = 0;
  virtual Result<> unminimize() = 0;
  virtual Result<> minimize() = 0;
  virtual Result<> set_focus() = 0;
  virtual Result<Size> outer_size() = 0;
  virtual Result<> set_position(Position position) = 0;
  // Asks the window to close, as the window system's close command does: the window-event
  // handler sees a close request and may prevent it.
  virtual Result<> close() = 0;
  // The page's drag region: moves the window with the pointer; maximises or restores it.
  virtual Result<> start_dragging() = 0;
  virtual Result<> toggle_maximize() = 0;
  // Pops `menu` up over this window at the pointer; the choice, if any, reaches the
  // application-wide menu handler.
  virtual Result<> popup_menu(const Menu& menu) = 0;
  // Whether the page shows what the events carrying a current value say (the microphone
  // level). While it does not, and while the window is hidden, such an event is not handed to
  // the page as it comes; the page is given the newest one as soon as it shows them again.
  // Queued behind the events emitted so far. A window that gets no such events ignores it.
  virtual Result<> show_current_values(bool shown) {
    (void)shown;
    return {};
  }
};

using WindowHandle = std::shared_ptr<Window>;

struct WindowEvent {
  enum class Kind { Moved, CloseRequested, Other };
  Kind kind = Kind::Other;
  Position position;           // Moved: the window's new top-left corner
  bool prevent_close = false;  // CloseRequested: the handler sets it to keep the window
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// 16 x 16 and the like: raw RGBA pixels, rows top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class App;

struct TraySpec {
  std::string tooltip;
  std::optional<Icon> icon;
  Menu menu;
  bool menu_on_left_click = false;
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<> set_checked(std::string_view item_id, bool checked) = 0;
};

class App {
 public:
  virtual ~App() = default;

  virtual WindowHandle get_window(std::string_view label) = 0;

  // On the main thread `job` runs at once; from any other thread it is queued to the event loop
  // and run there in the order queued.
  virtual Result<> run_on_main(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;

  // Sends `event` with its JSON payload text to every page, in the order emitted.
  virtual Result<> emit(std::string_view event, std::string payload_json) = 0;
  // Any thread: whether some page shows the events that carry a current value now (its window
  // shows, and it shows them; see Window::show_current_values). Read often, so never waits.
  virtual bool shows_current_values() const { return true; }

  // The per-user folder of this application (the user's roaming data folder joined with the
  // application identifier); it may not exist yet.
  virtual Result<std::filesystem::path> data_dir() = 0;
  // The folder of the program's bundled resources.
  virtual Result<std::filesystem::path> resource_dir() = 0;

  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  // Creates the tray icon; it lives as long as a handle to it does (the program keeps one until
  // it ends), and its last handle may go on any thread.
  virtual Result<std::shared_ptr<TrayIcon>> create_tray(TraySpec spec) = 0;

  // Global shortcuts: presses and releases go to the shortcut handler the app was built with.
  virtual Result<> register_shortcut(const Accelerator& accelerator) = 0;
  virtual Result<> unregister_all_shortcuts() = 0;
  // Lines for the activity list about what this desktop keeps the program from doing (a hotkey
  // that works only while some windows have the focus, keystrokes that reach only some windows).
  // Each line is handed out once; later calls give what has come up since.
  virtual std::vector<std::string> take_session_notes() { return {}; }

  // Ends the event loop; the exit event is delivered, then the process ends with `code`, or
  // starts again for `restart`.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  StateRegistry& state() { return state_; }

 private:
  StateRegistry state_;
};

// A page's call of a named command. The responder settles the page's promise exactly once: with
// a JSON value text, or with a message that rejects it.
struct PageCall {
  std::string name;
  std::string args_json;  // the argument object as the page sent it
  WindowHandle window;    // the calling window
  std::function<void(Result<std::string>)> respond;
};

enum class ShortcutState { Pressed, Released };

enum class RunEvent { Ready, ExitRequested, Exit };

// What the program hands to the shell when it builds the application. Every handler runs on the
// main thread, except shortcut releases, which arrive on the thread that polls the key.
struct Handlers {
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance;
  std::function<void(App&, std::string_view accelerator, ShortcutState state)> on_shortcut;
  std::function<void(App&, const std::string& item_id)> on_menu_event;  // application-wide
  // Returns whether the name was a command; the shell rejects the others with
  // "Command {name} not found".
  std::function<bool(App&, PageCall call)> invoke;
  // Runs once when the event loop has started and the windows exist; a failure is fatal.
  std::function<Result<>(App&)> setup;
  std::function<void(App&, const WindowHandle&, WindowEvent&)> on_window_event;
  std::function<void(App&, RunEvent)> on_run_event;
};

}  // namespace lirra::shell
