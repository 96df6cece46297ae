#pragma once

// The end-to-end harness on a desktop: the real program (program_harness.h) under Xvfb with what
// a person's X session has around it, driven and read only from outside, as a person would.
//
//   - a D-Bus session bus, a window manager (openbox) and a system tray (trayer, an XEmbed tray
//     host), so the program's windows are managed and its tray icon and menu are real;
//   - a PulseAudio server whose default source is a pipe, fed with speech from espeak-ng;
//   - the test speech server as the program's speech server, answering every phrase with
//     kHeardText and recording every request it gets (received_wavs());
//   - a downloaded model, so the program starts dictating by itself;
//   - the target application: an xterm that writes what it gets to a file (typed()), and that
//     pastes the CLIPBOARD selection on Ctrl+V.
//
//   TEST_F(DesktopTest, Something) {
//     start();
//     wait_until_dictating();
//     open_dashboard();                          // a left click on the tray icon
//     choose("byText('Push-to-talk')", "mode", "push_to_talk");
//     close_dashboard();                         // its "Close to tray" button
//     focus_target();                            // a click into the xterm
//     hotkey(true); ... hotkey(false);           // F4 on the keyboard
//     choose_in_tray_menu(TrayItem::Quit);       // the tray menu, opened and clicked
//   }
//
// Include it after GoogleTest: Xlib defines macros (None, Bool, Status) that clash with its names.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "clipboard.h"
#include "program_harness.h"
#include "pulse_server.h"
#include "received_audio.h"
#include "session_bus.h"

namespace lirra::e2e {

// What the speech server answers for every phrase.
inline constexpr const char* kHeardText = "Lirra wrote this down, word for word.";
inline constexpr const char* kTargetTitle = "Dictation target";

// The tray menu's items that can be chosen, in the order the menu shows them.
enum class TrayItem { Show, StatusOverlay, Quit };

// Map and unmap events of one window, seen through a connection of their own as they happen: a
// pill that shows for a moment only is caught too.
class MapLog {
 public:
  explicit MapLog(::Window window) : display_(XOpenDisplay(nullptr)), window_(window) {
    if (display_ == nullptr) throw std::runtime_error("cannot connect to the X display");
    XSelectInput(display_, window_, StructureNotifyMask);
    XSync(display_, False);
    reader_ = std::thread([this] { read_events(); });
  }
  ~MapLog() {
    stop_ = true;
    reader_.join();
    XCloseDisplay(display_);
  }
  MapLog(const MapLog&) = delete;
  MapLog& operator=(const MapLog&) = delete;

  // "map" and "unmap" in the order they happened.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void read_events() {
    while (!stop_) {
      pollfd waiter{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&waiter, 1, 20);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != MapNotify && event.type != UnmapNotify) continue;
        if (event.xany.window != window_) continue;
        std::lock_guard lock(mutex_);
        events_.push_back(event.type == MapNotify ? "map" : "unmap");
      }
    }
  }

  Display* display_;
  ::Window window_;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The tray host a desktop test starts with: trayer, or the one the test starts itself.
enum class TrayHost { XEmbedTray, TestsOwn };

class DesktopTest : public ProgramTest {
 protected:
  explicit DesktopTest(TrayHost host = TrayHost::XEmbedTray) {
    add_model("small.en");
    wait_for_selection_owner("WM_S0");
    if (host == TrayHost::XEmbedTray) {
      tray_host_.emplace(
          std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                   "request", "--height", "24", "--SetDockType", "true"},
          logs_.path() / "trayer.log");
      wait_for_selection_owner("_NET_SYSTEM_TRAY_S0");
    }
  }
  // The program goes first: it uses every server below.
  ~DesktopTest() override { end_program(); }

  // The target application, started now. `cat` gets each byte as it comes (the terminal is not
  // in line mode), so the file holds a text the moment it was typed or pasted, without an Enter.
  ::Window start_target() {
    target_.emplace(
        std::vector<std::string>{
            "xterm", "-geometry", "80x20+700+560", "-title", kTargetTitle, "-xrm",
            "XTerm*VT100.translations: #override Ctrl<Key>V: insert-selection(CLIPBOARD)", "-e",
            "sh", "-c", "stty -icanon && exec cat > \"$0\"", typed_file_.string()},
        logs_.path() / "xterm.log");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(typed_file_); }))
        << "the target application runs";
    EXPECT_TRUE(eventually([&] {
      target_window_ = x_.find_in_tree(
          [&](::Window window) { return x_.text_property(window, "WM_NAME") == kTargetTitle; });
      return target_window_ != 0 && x_.viewable(target_window_);
    })) << "the target application shows";
    return target_window_;
  }

  // The CLIPBOARD selection, as another application reads it.
  static std::string clipboard() { return testing::read_clipboard(); }

  // What has reached the target application.
  std::string typed() { return testing::read_file(typed_file_); }

  // A click into the target application, which the window manager gives the keyboard focus.
  void focus_target() {
    const auto at = x_.position(target_window_);
    x_.pointer_to(at.x + 100, at.y + 100);
    x_.button(true);
    x_.button(false);
    EXPECT_TRUE(eventually([&] { return active_window() == target_window_; }))
        << "the target application has the focus";
  }

  ::Window active_window() {
    const auto active = x_.numbers(DefaultRootWindow(x_.display()), "_NET_ACTIVE_WINDOW");
    return active.empty() ? 0 : static_cast<::Window>(active[0]);
  }

  // Starts the program as ProgramTest does, and hears its activity lines from then on.
  void start() {
    ProgramTest::start();
    if (client_) client_->request({{"listen", "lirra://log"}});
  }

  // The activity lines so far and whether the speech server still runs: what a failure should
  // tell.
  std::string activity() {
    std::string lines = process_running(server_) != 0 ? "[the speech server runs]" : "[no server]";
    if (client_) {
      for (const auto& line : client_->events("lirra://log")) lines += " " + line.dump();
    }
    return lines;
  }

  // Waits until the status has `key` at `value`.
  ::testing::AssertionResult status_becomes(const std::string& key, bool value) {
    Json seen;
    if (eventually([&] { return (seen = status()).value(key, !value) == value; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the status stays " << seen.dump();
  }

  // The hotkey (F4 until the dashboard sets another) going down or up on the keyboard.
  void hotkey(bool down) { x_.key(XK_F4, down); }

  // The tray icon: the program's window that the tray host has embedded.
  ::Window tray_icon() {
    ::Window icon = 0;
    EXPECT_TRUE(eventually([&] {
      icon = x_.find_in_tree([&](::Window window) {
        return x_.text_property(window, "_NET_WM_NAME") == kDashboardTitle &&
               !x_.numbers(window, "_XEMBED_INFO").empty() && x_.viewable(window);
      });
      return icon != 0;
    })) << "the tray shows the program's icon";
    return icon;
  }

  // Whether `window` sits inside the tray host's window.
  bool embedded_in_tray(::Window window) {
    for (::Window up = x_.parent(window); up != 0; up = x_.parent(up)) {
      if (x_.text_property(up, "WM_CLASS").find("trayer") != std::string::npos) return true;
    }
    return false;
  }

  // Where a click on the tray icon lands: the middle of the program's XEmbed icon.
  virtual shell::Position tray_icon_middle() {
    const ::Window icon = tray_icon();
    XWindowAttributes attributes{};
    XGetWindowAttributes(x_.display(), icon, &attributes);
    const auto at = x_.position(icon);
    return {at.x + attributes.width / 2, at.y + attributes.height / 2};
  }

  // A click on the tray icon with this button (1 left, 3 right), with no pause between the
  // press and the release.
  void click_tray_icon(unsigned button) {
    const auto at = tray_icon_middle();
    x_.pointer_to(at.x, at.y);
    x_.button(true, button);
    x_.button(false, button);
  }

  // Opens the tray menu with a right click on the icon and clicks `item`, as a person does; the
  // menu is gone afterwards. The items are found on the screen: each is one line of text.
  void choose_in_tray_menu(TrayItem item) {
    click_tray_icon(3);
    ::Window menu = 0;
    std::vector<int> lines;
    ASSERT_TRUE(eventually([&] {
      menu = popup_menu();
      lines = menu == 0 ? std::vector<int>{} : text_lines(grab(x_.display(), menu));
      return lines.size() == 3;
    })) << "a menu of three items opens; seen "
        << lines.size();
    XWindowAttributes attributes{};
    XGetWindowAttributes(x_.display(), menu, &attributes);
    const auto at = x_.position(menu);
    x_.pointer_to(at.x + attributes.width / 2, at.y + lines[static_cast<std::size_t>(item)]);
    x_.button(true);
    x_.button(false);
    EXPECT_TRUE(eventually([&] { return popup_menu() == 0; })) << "the menu closes";
    park_pointer();
  }

  // Shows the dashboard with a left click on the tray icon.
  void open_dashboard() {
    dashboard_ = wait_window(kDashboardTitle, 400);
    click_tray_icon(1);
    ASSERT_TRUE(eventually([&] { return x_.viewable(dashboard_); })) << "the dashboard shows";
    park_pointer();
  }

  // Its own close button, which sends it to the tray.
  void close_dashboard() {
    ASSERT_TRUE(
        click(dashboard_, "main", R"(document.querySelector('[aria-label="Close to tray"]'))"));
    ASSERT_TRUE(eventually([&] { return !x_.viewable(dashboard_); })) << "the dashboard hides";
  }

  void open_settings_view() {
    ASSERT_TRUE(click(dashboard_, "main", R"(document.querySelector('[aria-label="Settings"]'))"));
    ASSERT_TRUE(page_shows(
        "main", "return byText('Activity') !== null || byText('General') !== null;", true));
  }

  // A pointer click on `element` of the dashboard, then a wait until the back end has `key` at
  // `value`: the page has pushed the choice.
  void choose(const std::string& element, const std::string& key, const Json& value) {
    ASSERT_TRUE(click(dashboard_, "main", element));
    Json seen;
    ASSERT_TRUE(eventually([&] { return (seen = config()).value(key, Json()) == value; }))
        << key << " stays " << seen.value(key, Json()).dump();
  }

  // The speech server's WAV files so far.
  std::vector<testing::ReceivedWav> received_wavs() {
    return testing::received_wavs(record_dir_.path());
  }

  // Silence for the microphone: `seconds` of zero samples.
  static std::vector<std::int16_t> silence(double seconds) {
    return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * testing::kMicRate), 0);
  }

  // The pointer rests in the screen's corner, off every window.
  void park_pointer() {
    const int screen = DefaultScreen(x_.display());
    x_.pointer_to(DisplayWidth(x_.display(), screen) - 1, DisplayHeight(x_.display(), screen) - 1);
  }

  // Waits until an X client owns the selection: a window manager owns WM_S0, a tray host
  // _NET_SYSTEM_TRAY_S0.
  void wait_for_selection_owner(const char* selection) {
    Display* d = x_.display();
    const Atom atom = XInternAtom(d, selection, False);
    EXPECT_TRUE(eventually([&] { return XGetSelectionOwner(d, atom) != 0; }))
        << "no owner of " << selection;
  }

  // The menu that is popped up now, or 0.
  ::Window popup_menu() {
    const auto menus = x_.popup_menus();
    return menus.empty() ? 0 : menus.front();
  }

  // The middle rows of the bands of text in a menu's picture, top to bottom. A row is text when
  // some pixel in it (away from the menu's border) differs clearly from the menu's background;
  // a separator's faint line does not.
  static std::vector<int> text_lines(const WindowImage& image) {
    std::vector<int> middles;
    if (image.empty()) return middles;
    const std::uint32_t background = image.rgb(image.width / 2, 2);
    int band_start = -1;
    for (int y = 3; y < image.height - 3; ++y) {
      bool ink = false;
      for (int x = 4; x < image.width - 4 && !ink; ++x) {
        ink = !near_colour(image.rgb(x, y), background, 80);
      }
      if (ink && band_start < 0) band_start = y;
      if (!ink && band_start >= 0) {
        middles.push_back((band_start + y - 1) / 2);
        band_start = -1;
      }
    }
    if (band_start >= 0) middles.push_back((band_start + image.height - 4) / 2);
    return middles;
  }

 protected:
  testing::TempDir logs_;
  testing::PulseServer pulse_;  // the microphone, and the speaker whose volume ducking lowers
  testing::TempDir desktop_;
  // The desktop's own programs (a panel, its settings daemon) keep their settings in here.
  testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  testing::SessionBus bus_{logs_.path() / "dbus.log"};
  Process window_manager_{{"openbox", "--sm-disable"}, logs_.path() / "openbox.log"};
  std::optional<Process> tray_host_;
  testing::TempDir record_dir_;
  testing::ScopedEnv record_env_{"TEST_SPEECH_SERVER_RECORD_DIR", record_dir_.path().string()};
  testing::ScopedEnv text_env_{"TEST_SPEECH_SERVER_TEXT", kHeardText};
  std::filesystem::path typed_file_ = desktop_.path() / "out.txt";
  std::optional<Process> target_;
  ::Window target_window_ = 0;
  ::Window dashboard_ = 0;
};

}  // namespace lirra::e2e
