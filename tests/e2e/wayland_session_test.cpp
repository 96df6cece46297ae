// Dictation end to end in a Wayland session: the real program on the XWayland display of a
// headless sway (support/sway_session.h), dictating into foot, a native Wayland terminal that
// only the compositor's virtual keyboard reaches, and read from outside: foot's file, the Wayland
// clipboard as wl-paste reads it, sway's window tree. sway offers no portal shortcuts, and its
// X11 hotkey fires only while an XWayland window has the focus, so push-to-talk is driven the way
// the dashboard's button drives it (ptt_set).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pulse_server.h"
#include "session_bus.h"
#include "sway_session.h"
// After GoogleTest and the headers above: Xlib's macros clash with their names.
#include "program_harness.h"

namespace lirra::e2e {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;

inline constexpr const char* kHeardText = "Lirra wrote this down, word for word.";
constexpr const char* kTargetAppId = "lirra-target";
constexpr const char* kX11TargetClass = "LirraTarget";
constexpr const char* kKeyboardNote = "This Wayland desktop offers no way to type into";
constexpr const char* kHotkeyNote = "This Wayland desktop offers no global shortcuts";

class WaylandSessionTest : public ProgramTest {
 protected:
  WaylandSessionTest() { add_model("small.en"); }
  // The program goes first: it uses every server below.
  ~WaylandSessionTest() override { end_program(); }

  // foot, pasting on Ctrl+V as a user who dictates into a terminal binds it, running `cat` into
  // a file that holds each byte as it comes (the terminal is not in line mode).
  void start_target() {
    const auto config = sway_.home() / ".config" / "foot.ini";
    std::ofstream(config) << "[key-bindings]\n"
                             "clipboard-paste=Control+v Control+Shift+v XF86Paste\n";
    target_.emplace(
        sway_.client({"foot", "--config=" + config.string(),
                      std::string("--app-id=") + kTargetAppId, "sh", "-c",
                      "stty -icanon && exec cat > \"$0\"", typed_file_.string()}),
        ChildOptions{.output = logs_.path() / "foot.log", .errors = logs_.path() / "foot.log"});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(typed_file_); }))
        << "foot runs; its output:\n"
        << testing::read_file(logs_.path() / "foot.log");
  }

  // An xterm on sway's XWayland instead, pasting the CLIPBOARD selection on Ctrl+V.
  void start_x11_target() {
    target_.emplace(
        std::vector<std::string>{
            "xterm", "-class", kX11TargetClass, "-xrm",
            std::string(kX11TargetClass) +
                "*VT100.translations: #override Ctrl<Key>V: insert-selection(CLIPBOARD)",
            "-e", "sh", "-c", "stty -icanon && exec cat > \"$0\"", typed_file_.string()},
        ChildOptions{.output = logs_.path() / "xterm.log", .errors = logs_.path() / "xterm.log"});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(typed_file_); }))
        << "xterm runs; its output:\n"
        << testing::read_file(logs_.path() / "xterm.log");
  }

  // The focus to the window of this app id (an X11 window's: its class), as a click into it
  // gives it.
  void focus(const std::string& app_id) {
    const std::string criterion = app_id == kTargetAppId ? "app_id" : "class";
    sway_.command("[" + criterion + "=\"" + app_id + "\"] focus");
    ASSERT_TRUE(eventually([&] { return sway_.focused_app_id() == app_id; }))
        << app_id << " has the focus, not " << sway_.focused_app_id();
  }

  // Starts the program as ProgramTest does, and hears its activity lines from then on.
  void start() {
    ProgramTest::start();
    if (client_) client_->request({{"listen", "lirra://log"}});
  }

  void change_settings(const Json& changes) {
    ASSERT_EQ(page("main", change_settings_script(changes)), Json(true));
    ASSERT_TRUE(eventually([&] {
      const Json now = config();
      for (const auto& [key, value] : changes.items()) {
        if (now.value(key, Json()) != value) return false;
      }
      return true;
    })) << config().dump();
  }

  // One phrase, spoken while push-to-talk is held as the dashboard's button holds it.
  void dictate_phrase() {
    ASSERT_EQ(page("main", "await window.__LIRRA__.invoke('ptt_set', {active: true}); return 1;"),
              Json(1));
    pulse_.feed(testing::speak("Testing one two three."));
    EXPECT_TRUE(pulse_.wait_until_fed());
    ASSERT_EQ(page("main", "await window.__LIRRA__.invoke('ptt_set', {active: false}); return 1;"),
              Json(1));
    pulse_.feed(std::vector<std::int16_t>(testing::kMicRate / 10, 0));
  }

  // Another application's text on the clipboard, then a phrase in the clipboard output mode,
  // with `app_id` focused: the phrase's text is to take the other's place.
  void leave_on_clipboard_then_dictate(const std::string& app_id) {
    ChildProcess copy({"wl-copy", "--foreground", "left by another application"},
                      ChildOptions{.output = logs_.path() / "wl-copy.log",
                                   .errors = logs_.path() / "wl-copy.log"});
    ASSERT_TRUE(eventually([&] { return wayland_clipboard() == "left by another application"; }));
    change_settings({{"output", "clipboard"}});
    focus(app_id);
    dictate_phrase();
  }

  std::string typed() { return testing::read_file(typed_file_); }

  // The Wayland clipboard, as a native application reads it.
  static std::string wayland_clipboard() {
    return testing::run_command({"timeout", "20", "wl-paste", "--no-newline"}).out;
  }

  std::string activity() {
    std::string lines;
    if (client_) {
      for (const auto& line : client_->events("lirra://log")) lines += " " + line.dump();
    }
    return lines;
  }

  testing::TempDir logs_;
  testing::PulseServer pulse_;  // the microphone
  testing::SessionBus bus_{logs_.path() / "dbus.log"};
  testing::SwaySession sway_;  // DISPLAY is its XWayland from here on
  testing::TempDir record_dir_;
  testing::ScopedEnv record_env_{"TEST_SPEECH_SERVER_RECORD_DIR", record_dir_.path().string()};
  testing::ScopedEnv text_env_{"TEST_SPEECH_SERVER_TEXT", kHeardText};
  std::filesystem::path typed_file_ = sway_.home() / "typed.txt";
  std::optional<ChildProcess> target_;
};

// Everything happens while foot, a native application, has the focus: the clipboard is the
// Wayland one that foot reads, not XWayland's, which the compositor keeps from native
// applications then.
TEST_F(WaylandSessionTest, PhrasesAreTypedAndPastedIntoANativeApplicationAndLeftOnTheClipboard) {
  start_target();
  start();
  wait_until_dictating();
  // The virtual keyboard reaches every application: the activity list has no word on keystrokes,
  // only the one on shortcuts, which sway has none of.
  ASSERT_TRUE(eventually([&] { return lines_starting(kHotkeyNote).size() == 1; }))
      << page("main", kActivity).dump();
  EXPECT_TRUE(lines_starting(kKeyboardNote).empty()) << page("main", kActivity).dump();

  change_settings({{"mode", "push_to_talk"}, {"output", "type"}});
  focus(kTargetAppId);
  dictate_phrase();
  EXPECT_TRUE(eventually([&] { return typed() == kHeardText; })) << typed() << activity();

  change_settings({{"output", "paste"}});
  focus(kTargetAppId);
  dictate_phrase();
  EXPECT_TRUE(eventually([&] { return typed() == std::string(kHeardText) + kHeardText; }))
      << typed() << activity();

  leave_on_clipboard_then_dictate(kTargetAppId);
  EXPECT_TRUE(eventually([&] { return wayland_clipboard() == kHeardText; }))
      << wayland_clipboard() << activity();
  EXPECT_EQ(typed(), std::string(kHeardText) + kHeardText) << "nothing more is typed";
}

// The virtual keyboard's keys reach XWayland's windows as well, the keymap of ours included: a
// phrase typed and one pasted arrive in an xterm, and the clipboard output is the Wayland
// clipboard's too.
TEST_F(WaylandSessionTest, PhrasesAreTypedAndPastedIntoAnX11ApplicationAndLeftOnTheClipboard) {
  start_x11_target();
  start();
  wait_until_dictating();

  change_settings({{"mode", "push_to_talk"}, {"output", "type"}});
  focus(kX11TargetClass);
  dictate_phrase();
  EXPECT_TRUE(eventually([&] { return typed() == kHeardText; })) << typed() << activity();

  change_settings({{"output", "paste"}});
  focus(kX11TargetClass);
  dictate_phrase();
  EXPECT_TRUE(eventually([&] { return typed() == std::string(kHeardText) + kHeardText; }))
      << typed() << activity();

  leave_on_clipboard_then_dictate(kX11TargetClass);
  EXPECT_TRUE(eventually([&] { return wayland_clipboard() == kHeardText; }))
      << wayland_clipboard() << activity();
  EXPECT_EQ(typed(), std::string(kHeardText) + kHeardText) << "nothing more is typed";
}

// sway centres every window it manages, whatever place the program asks for, and keeps none above
// the others: there the pill is a window of the X server's own, which stands where its position
// file says, above the managed windows, and takes no focus from the application in front.
TEST_F(WaylandSessionTest, ThePillStandsWhereItsPositionFileSaysAndLeavesTheFocusAlone) {
  start_target();
  focus(kTargetAppId);
  std::filesystem::create_directories(position_file().parent_path());
  std::ofstream(position_file()) << "300,400";
  start();

  testing::XInspector x;  // sway's XWayland
  ::Window pill = 0;
  ASSERT_TRUE(eventually([&] {
    pill = x.find_in_tree([&](::Window window) {
      return x.text_property(window, "_NET_WM_NAME") == kPillTitle && x.viewable(window);
    });
    return pill != 0;
  }));
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(x.display(), pill, &attributes));
  EXPECT_TRUE(attributes.override_redirect);
  EXPECT_TRUE(eventually([&] {
    return x.position(pill) == shell::Position{300, 400};
  })) << x.position(pill).x
      << "," << x.position(pill).y;
  EXPECT_TRUE(eventually([&] { return x.topmost_viewable() == pill; }));
  EXPECT_TRUE(testing::holds_throughout([&] { return sway_.focused_app_id() == kTargetAppId; },
                                        std::chrono::milliseconds(1000)))
      << sway_.focused_app_id();

  // No window manager moves it: pressed on its drag region and moved with the button held, it
  // follows the pointer by itself, and stays where it is let go.
  const Json spot = page("overlay", R"js(
const box = document.querySelector(".node").getBoundingClientRect();
const y = Math.floor(box.top + box.height / 2);
for (let x = Math.floor(box.right) - 3; x > box.left; x -= 2) {
  const hit = document.elementFromPoint(x, y);
  if (hit && hit.hasAttribute("data-drag-region")) return { x: 300 + x, y: 400 + y };
}
return null;
)js");
  ASSERT_TRUE(spot.is_object()) << "a spot of the pill's drag region";
  const shell::Position from{spot["x"].get<int>(), spot["y"].get<int>()};
  x.pointer_to(from.x, from.y);
  x.button(true);
  for (int step = 1; step <= 10; ++step) {
    x.pointer_to(from.x + 9 * step, from.y + 6 * step);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(eventually([&] {
    x.pointer_to(from.x + 90, from.y + 60);
    return x.position(pill) == shell::Position{390, 460};
  })) << x.position(pill).x
      << "," << x.position(pill).y;
  x.button(false);
  x.pointer_to(from.x + 150, from.y + 100);
  EXPECT_TRUE(testing::holds_throughout(
      [&] {
        return x.position(pill) == shell::Position{390, 460};
      },
      std::chrono::milliseconds(600)))
      << x.position(pill).x << "," << x.position(pill).y;
  EXPECT_TRUE(eventually([&] { return testing::read_file(position_file()) == "390,460"; }))
      << testing::read_file(position_file());
}

}  // namespace
}  // namespace lirra::e2e
