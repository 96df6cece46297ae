// Dictation end to end on a desktop (desktop_harness.h): the real program among a window manager,
// a tray, a PulseAudio server and a terminal, driven with the keyboard and the pointer and read
// from outside: the terminal's file, the clipboard, the sink's volume, the X window tree and what
// the speech server received.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine.h"
// After GoogleTest and the headers above: Xlib's macros clash with their names.
#include "desktop_harness.h"

namespace lirra::e2e {
namespace {

using testing::port_is_free;
using testing::raw_volume;

// How alike a received phrase must sound to the speech that was fed; an unrelated sound, or the
// same one in another sample format or rate, comes out far below.
constexpr double kLikeness = 0.9;

// A window's place on the screen: the top-left corner of what the window manager shows of it.
shell::Position placed_at(testing::XInspector& x, ::Window window) {
  return x.position(x.top_level(window));
}

TEST_F(DesktopTest, ItStartsDictatingInTheTrayAndTheTrayMenuQuitsIt) {
  start();
  const ::Window pill = wait_window(kPillTitle);
  const ::Window dashboard = wait_window(kDashboardTitle, 400);

  // The start-on-launch flag is on (empty storage) and a model is there: dictation starts, the
  // dashboard stays in the tray and the pill says so.
  wait_until_dictating();
  EXPECT_TRUE(page_shows("overlay", "return textOf('.node-text');", "Ready"));
  EXPECT_TRUE(eventually([&] { return x_.viewable(pill); }));
  EXPECT_FALSE(x_.viewable(dashboard));
  EXPECT_TRUE(embedded_in_tray(tray_icon()));

  // "Status overlay" hides the pill and brings it back.
  choose_in_tray_menu(TrayItem::StatusOverlay);
  EXPECT_TRUE(eventually([&] { return !x_.viewable(pill); }));
  choose_in_tray_menu(TrayItem::StatusOverlay);
  EXPECT_TRUE(eventually([&] { return x_.viewable(pill); }));

  // Moved by another program, the pill writes where it is now.
  ASSERT_EQ(std::system(("xdotool windowmove " + std::to_string(pill) + " 300 400").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return placed_at(x_, pill) == shell::Position{300, 400}; }));
  EXPECT_TRUE(eventually([&] { return testing::read_file(position_file()) == "300,400"; }))
      << testing::read_file(position_file());

  // "Quit" ends the program with 0, after its speech server and the runtime lock.
  const pid_t server = process_running(server_);
  ASSERT_GT(server, 0);
  EXPECT_FALSE(port_is_free(engine::kRuntimeLockPort));
  choose_in_tray_menu(TrayItem::Quit);
  EXPECT_EQ(program_process_->wait(), 0);
  EXPECT_EQ(process_running(server_), 0) << "no speech server is left";
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort));

  // The next start puts the pill where it was left.
  start();
  const ::Window placed = wait_window(kPillTitle);
  EXPECT_TRUE(eventually([&] { return x_.viewable(placed); }));
  EXPECT_TRUE(eventually([&] {
    return placed_at(x_, placed) == shell::Position{300, 400};
  })) << placed_at(x_, placed).x
      << "," << placed_at(x_, placed).y;
}

// Page helpers for the pointer tests. `dragSpot`: the rightmost point of the middle row of
// `element` where a press lands on a drag region itself (not on a child that takes the press).
// `countEvents`: the page counts its events of these types from now on, in `window.seen`.
constexpr const char* kPointerPrelude = R"js(
const dragSpot = (element) => {
  if (!element) return null;
  const box = element.getBoundingClientRect();
  const y = Math.floor(box.top + box.height / 2);
  for (let x = Math.floor(box.right) - 3; x > box.left; x -= 2) {
    const hit = document.elementFromPoint(x, y);
    if (hit && hit.hasAttribute("data-drag-region")) return { x, y };
  }
  return null;
};
const countEvents = (...types) => {
  window.seen = window.seen || {};
  for (const type of types) {
    if (!(type in window.seen)) window.addEventListener(type, () => window.seen[type]++, true);
    window.seen[type] = 0;
  }
  return true;
};
)js";

// A window that moves by a press on a drag region of its page, and what a double click there
// does.
struct DragRegion {
  enum class DoubleClick { OpensTheDashboard, TogglesMaximise };
  const char* name;
  const char* label;    // the window's page
  const char* element;  // the drag region, a page expression
  DoubleClick double_click;
};

void PrintTo(const DragRegion& region, std::ostream* out) { *out << region.name; }

class DragRegionTest : public DesktopTest, public ::testing::WithParamInterface<DragRegion> {
 protected:
  // Starts the program and shows the window of the region: the pill shows by itself once
  // dictation has started, the dashboard from the tray.
  ::Window show_window() {
    start();
    wait_until_dictating();
    if (label() == "main") {
      open_dashboard();
      return dashboard_;
    }
    const ::Window pill = wait_window(kPillTitle);
    EXPECT_TRUE(eventually([&] { return x_.viewable(pill); })) << "the pill shows";
    return pill;
  }

  std::string label() const { return GetParam().label; }

  Json in_page(const std::string& script) { return page(label(), kPointerPrelude + script); }

  std::optional<shell::Position> region_spot(::Window window) {
    return screen_point(
        window, label(),
        std::string(kPointerPrelude) + "return dragSpot(" + GetParam().element + ");");
  }

  // The pointer goes from `from` by `by` in ten steps, as a hand moves it.
  void sweep_pointer(shell::Position from, shell::Position by) {
    for (int step = 1; step <= 10; ++step) {
      x_.pointer_to(from.x + by.x * step / 10, from.y + by.y * step / 10);
      std::this_thread::sleep_for(20ms);
    }
  }

  bool maximised(::Window window) {
    const auto state = x_.atom_list(window, "_NET_WM_STATE");
    const auto has = [&](const char* name) {
      return std::find(state.begin(), state.end(), name) != state.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
  }
};

// Where a window is, give or take what a window manager's snapping to edges adds.
bool near_place(shell::Position seen, shell::Position wanted) {
  return std::abs(seen.x - wanted.x) <= 24 && std::abs(seen.y - wanted.y) <= 24;
}

TEST_P(DragRegionTest, AQuickClickLeavesTheWindowWhereItIsAndAHeldPressMovesIt) {
  const ::Window window = show_window();
  const auto spot = region_spot(window);
  ASSERT_TRUE(spot) << "a spot of the drag region";
  ASSERT_EQ(in_page("return countEvents('mousedown', 'click');"), true);
  const shell::Position before = placed_at(x_, window);

  // A click as quick as `xdotool click 1`, then the pointer moves on with no button down: the
  // page's request for a move, coming after the release, moves nothing.
  x_.pointer_to(spot->x, spot->y);
  x_.quick_click();
  ASSERT_TRUE(page_shows(label(), "return window.seen.click;", 1));
  sweep_pointer(*spot, {90, 60});
  EXPECT_TRUE(testing::holds_throughout([&] { return placed_at(x_, window) == before; }, 600ms))
      << placed_at(x_, window).x << "," << placed_at(x_, window).y;
  EXPECT_FALSE(x_.pointer_grabbed()) << "a window move is under way";

  // Pressed and held, the region takes the window along with the pointer; the release leaves it
  // where it is.
  x_.pointer_to(spot->x, spot->y);
  x_.button(true);
  ASSERT_TRUE(page_shows(label(), "return window.seen.mousedown;", 2));
  sweep_pointer(*spot, {90, 60});
  const shell::Position moved{before.x + 90, before.y + 60};
  int nudge = 0;  // a window manager moves the window on motion after its move has begun
  EXPECT_TRUE(eventually([&] {
    x_.pointer_to(spot->x + 90, spot->y + 60 + (nudge ^= 1));
    return near_place(placed_at(x_, window), moved);
  })) << placed_at(x_, window).x
      << "," << placed_at(x_, window).y;
  x_.button(false);
  x_.pointer_to(spot->x + 90, spot->y + 60);
  // The window manager may still be working through the motions of its move: the place is read
  // once it has had the release and let the pointer go.
  ASSERT_TRUE(eventually([&] { return !x_.pointer_grabbed(); })) << "the move ends on the release";
  const shell::Position dropped = placed_at(x_, window);
  sweep_pointer({spot->x + 90, spot->y + 60}, {-60, 40});
  EXPECT_TRUE(testing::holds_throughout([&] { return placed_at(x_, window) == dropped; }, 600ms))
      << placed_at(x_, window).x << "," << placed_at(x_, window).y;
  EXPECT_FALSE(x_.pointer_grabbed()) << "a window move is under way";
}

// Both ways of double clicking reach the page: as quickly as `xdotool click --repeat 2`, and as
// a hand does, the first press held for a moment after the page has had it.
TEST_P(DragRegionTest, ADoubleClickReachesThePageQuickOrHeld) {
  const ::Window window = show_window();
  ASSERT_EQ(in_page("return countEvents('mousedown');"), true);
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a held first press" : "quick clicks");
    // Presses closer than the double-click time (GTK's 400 ms) to the last double click would
    // count on as a third and a fourth.
    if (held) std::this_thread::sleep_for(1s);
    const auto spot = region_spot(window);
    ASSERT_TRUE(spot) << "a spot of the drag region";
    const bool was_maximised = maximised(window);
    x_.pointer_to(spot->x, spot->y);
    if (held) {
      const int presses = in_page("return window.seen.mousedown;").get<int>();
      x_.button(true);
      ASSERT_TRUE(page_shows(label(), "return window.seen.mousedown;", presses + 1));
      std::this_thread::sleep_for(100ms);  // the page's request for a move comes meanwhile
      x_.button(false);
      x_.button(true);
      x_.button(false);
    } else {
      x_.quick_click(1, 2);
    }
    if (GetParam().double_click == DragRegion::DoubleClick::OpensTheDashboard) {
      dashboard_ = wait_window(kDashboardTitle, 400);
      EXPECT_TRUE(eventually([&] { return x_.viewable(dashboard_); })) << "the dashboard shows";
      close_dashboard();
    } else {
      EXPECT_TRUE(eventually([&] { return maximised(window) != was_maximised; }))
          << "the dashboard stays " << (was_maximised ? "maximised" : "as it was");
    }
    park_pointer();
    EXPECT_FALSE(x_.pointer_grabbed()) << "a window move is under way";
  }
}

INSTANTIATE_TEST_SUITE_P(Desktop, DragRegionTest,
                         ::testing::Values(DragRegion{"ThePill", "overlay",
                                                      "document.querySelector('.node')",
                                                      DragRegion::DoubleClick::OpensTheDashboard},
                                           DragRegion{"TheDashboardsTitleBar", "main",
                                                      "document.querySelector('.titlebar-left')",
                                                      DragRegion::DoubleClick::TogglesMaximise}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(DesktopTest, ARightClickShowsNoMenuOfTheWebViewButThePillsOwnMenuOnThePill) {
  start();
  wait_until_dictating();
  const ::Window pill = wait_window(kPillTitle);
  ASSERT_TRUE(eventually([&] { return x_.viewable(pill); }));
  open_dashboard();

  struct Spot {
    const char* where;
    ::Window window;
    const char* label;
    const char* script;  // returns the spot in the page
  };
  const Spot spots[] = {
      {"the pill's transparent margin", pill, "overlay",
       "const hit = document.elementFromPoint(3, 3);"
       "return hit && !hit.closest('.node') ? { x: 3, y: 3 } : null;"},
      {"the dashboard's title bar", dashboard_, "main",
       "return dragSpot(document.querySelector('.titlebar-left'));"},
      {"the dashboard's content", dashboard_, "main",
       "const box = document.querySelector('.content').getBoundingClientRect();"
       "return { x: Math.floor(box.left) + 6, y: Math.floor(box.bottom) - 6 };"},
  };
  for (const auto& spot : spots) {
    SCOPED_TRACE(spot.where);
    ASSERT_EQ(page(spot.label, std::string(kPointerPrelude) + "return countEvents('contextmenu');"),
              true);
    const auto at =
        screen_point(spot.window, spot.label, kPointerPrelude + std::string(spot.script));
    ASSERT_TRUE(at) << "no such spot";
    ASSERT_TRUE(x_.popup_menus().empty());
    x_.pointer_to(at->x, at->y);
    x_.quick_click(3);
    // The page has had the right click; the web view would show its menu right after.
    ASSERT_TRUE(page_shows(spot.label, "return window.seen.contextmenu;", 1));
    EXPECT_TRUE(testing::holds_throughout([&] { return x_.popup_menus().empty(); }, 1s))
        << "a menu shows";
    if (const ::Window menu = popup_menu(); menu != 0) {
      x_.key(XK_Escape, true);
      x_.key(XK_Escape, false);
      EXPECT_TRUE(eventually([&] { return popup_menu() == 0; }));
    }
  }

  // On the pill itself, the pill's own menu of two items.
  const auto on_pill =
      screen_point(pill, "overlay", "return middleOf(document.querySelector('.node'));");
  ASSERT_TRUE(on_pill);
  x_.pointer_to(on_pill->x, on_pill->y);
  x_.quick_click(3);
  ::Window menu = 0;
  std::vector<int> lines;
  EXPECT_TRUE(eventually([&] {
    menu = popup_menu();
    lines = menu == 0 ? std::vector<int>{} : text_lines(grab(x_.display(), menu));
    return lines.size() == 2;
  })) << "the pill's menu; "
      << lines.size() << " lines";
  EXPECT_EQ(x_.popup_menus().size(), 1u);
  x_.key(XK_Escape, true);
  x_.key(XK_Escape, false);
  EXPECT_TRUE(eventually([&] { return popup_menu() == 0; })) << "the menu closes";
}

// One way of dictating: a mode and an output chosen in the dashboard, how the phrases are said,
// and where the text turns up.
struct Dictation {
  const char* name;
  const char* mode_label;
  const char* mode;
  const char* output_label;
  const char* output;
  std::vector<const char*> phrases;
  std::string typed;      // what the target application gets
  std::string clipboard;  // what the clipboard holds afterwards ("" when not looked at)
};

void PrintTo(const Dictation& dictation, std::ostream* out) { *out << dictation.name; }

class DictationTest : public DesktopTest, public ::testing::WithParamInterface<Dictation> {
 protected:
  // The trailing pause fed while the hotkey still holds: the phrase's last word reaches the
  // program before the key goes up.
  static constexpr double kHeldPause = 0.3;
  // A pause that ends a continuous-mode phrase: longer than the settings' 700 ms.
  static constexpr double kPause = 1.0;
  static constexpr double kSilenceMs = 0.7;

  // A continuous-mode phrase runs from its first loud 10 ms to its last, and on through the
  // pause until the silence limit: the settings' sensitivity of 0.6 makes loud an RMS above
  // 0.0144 of full scale.
  static double continuous_phrase_seconds(const std::vector<std::int16_t>& speech) {
    constexpr std::size_t kBlock = testing::kMicRate / 100;
    std::optional<std::size_t> first;
    std::size_t end = 0;
    for (std::size_t at = 0; at + kBlock <= speech.size(); at += kBlock) {
      double sum = 0;
      for (std::size_t i = at; i < at + kBlock; ++i) sum += std::pow(speech[i] / 32768.0, 2);
      if (std::sqrt(sum / kBlock) <= 0.0144) continue;
      if (!first) first = at;
      end = at + kBlock;
    }
    return static_cast<double>(end - first.value_or(0)) / testing::kMicRate + kSilenceMs;
  }

  // Says `speech` between two presses (toggle) or while the key is held (push-to-talk); the
  // chunk after the key ends the phrase. Returns how long the phrase lasted.
  double say_with_hotkey(const std::vector<std::int16_t>& speech, bool toggle) {
    hotkey(true);
    if (toggle) hotkey(false);
    EXPECT_TRUE(status_becomes("recording", true));
    pulse_.feed(speech);
    pulse_.feed(silence(kHeldPause));
    EXPECT_TRUE(pulse_.wait_until_fed());
    if (toggle) hotkey(true);
    hotkey(false);
    EXPECT_TRUE(status_becomes("recording", false));
    pulse_.feed(silence(0.1));
    return static_cast<double>(speech.size()) / testing::kMicRate + kHeldPause;
  }
};

TEST_P(DictationTest, TheHeardTextLandsWhereTheOutputSaysAndTheServerGetsWhatWasSaid) {
  const Dictation& dictation = GetParam();
  start_target();
  start();
  wait_until_dictating();

  open_dashboard();
  choose("byText('" + std::string(dictation.mode_label) + "')", "mode", dictation.mode);
  open_settings_view();
  choose("byText('" + std::string(dictation.output_label) + "')", "output", dictation.output);
  close_dashboard();
  focus_target();

  std::vector<std::vector<std::int16_t>> said;
  std::vector<double> lasted;  // each phrase's expected length in seconds
  for (const char* phrase : dictation.phrases) said.push_back(testing::speak(phrase));
  if (std::string(dictation.mode) == "continuous") {
    // Here the hotkey turns listening off and on again; pauses cut the phrases.
    hotkey(true);
    hotkey(false);
    ASSERT_TRUE(status_becomes("armed", false));
    hotkey(true);
    hotkey(false);
    ASSERT_TRUE(status_becomes("armed", true));
    for (const auto& speech : said) {
      pulse_.feed(speech);
      pulse_.feed(silence(kPause));
      lasted.push_back(continuous_phrase_seconds(speech));
    }
    EXPECT_TRUE(pulse_.wait_until_fed());
  } else {
    lasted.push_back(say_with_hotkey(said[0], std::string(dictation.mode) == "toggle"));
  }

  EXPECT_TRUE(eventually([&] { return received_wavs().size() >= said.size(); }))
      << received_wavs().size() << " phrases reached the server; " << activity();
  // The worker is done with the last phrase once busy drops: what it delivered is out.
  EXPECT_TRUE(status_becomes("busy", false));
  if (!dictation.clipboard.empty()) {
    EXPECT_EQ(clipboard(), dictation.clipboard);
  }
  // A paste reaches the terminal only once it has fetched the selection.
  EXPECT_TRUE(eventually([&] { return typed() == dictation.typed; })) << typed();

  const auto wavs = received_wavs();
  ASSERT_EQ(wavs.size(), said.size());
  for (std::size_t i = 0; i < wavs.size(); ++i) {
    SCOPED_TRACE(wavs[i].file);
    EXPECT_EQ(std::tuple(wavs[i].format, wavs[i].channels, wavs[i].rate, wavs[i].bits),
              std::tuple(1, 1, 16000, 16))
        << "PCM, mono, 16 kHz, 16-bit";
    EXPECT_NEAR(wavs[i].seconds(), lasted[i], 0.15);
    const double likeness = testing::likeness(said[i], wavs[i].samples);
    EXPECT_GT(likeness, kLikeness);
    std::printf("[ measure  ] %s: %.3f s of %.3f s expected, likeness %.3f\n", wavs[i].file.c_str(),
                wavs[i].seconds(), lasted[i], likeness);
  }
}

INSTANTIATE_TEST_SUITE_P(Desktop, DictationTest,
                         ::testing::Values(Dictation{"ToggleToTheClipboard",
                                                     "Toggle",
                                                     "toggle",
                                                     "Clipboard",
                                                     "clipboard",
                                                     {"Testing one two three."},
                                                     "",
                                                     kHeardText},
                                           Dictation{"PushToTalkPasted",
                                                     "Push-to-talk",
                                                     "push_to_talk",
                                                     "Paste",
                                                     "paste",
                                                     {"Testing one two three."},
                                                     kHeardText,
                                                     kHeardText},
                                           Dictation{"ContinuousTyped",
                                                     "Continuous",
                                                     "continuous",
                                                     "Type",
                                                     "type",
                                                     {"First phrase.", "Second phrase."},
                                                     std::string(kHeardText) + kHeardText,
                                                     ""}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(DesktopTest, APushToTalkPhraseLowersOtherAudioAndShowsThePillOnlyWhileItIsAtWork) {
  pulse_.pactl_ok({"set-sink-volume", testing::kSink, std::to_string(raw_volume(0.6))});
  start_target();
  start();
  wait_until_dictating();
  const ::Window pill = wait_window(kPillTitle);

  choose_in_tray_menu(TrayItem::Show);
  dashboard_ = wait_window(kDashboardTitle, 400);
  ASSERT_TRUE(eventually([&] { return x_.viewable(dashboard_); }));
  choose("byText('Push-to-talk')", "mode", "push_to_talk");
  open_settings_view();
  choose("byText('Lower')", "ducking", "duck");
  choose("byText('Hide the floating widget unless recording')", "hideWidgetWhenIdle", true);
  close_dashboard();
  EXPECT_TRUE(eventually([&] { return !x_.viewable(pill); })) << "idle, the pill hides";
  focus_target();

  const std::vector<std::uint32_t> before(2, raw_volume(0.6));
  const std::vector<std::uint32_t> ducked(2, raw_volume(0.15));
  MapLog pill_log(pill);
  testing::Recording speaker(pulse_, testing::kMonitor);

  hotkey(true);
  EXPECT_TRUE(eventually([&] { return x_.viewable(pill); })) << "recording, the pill shows";
  pulse_.feed(testing::speak("Testing one two three."));
  // The start cue plays first, then other audio goes down.
  EXPECT_TRUE(eventually([&] { return pulse_.sink_volumes() == ducked; }))
      << pulse_.sink_volumes()[0];
  EXPECT_TRUE(pulse_.wait_until_fed());
  hotkey(false);
  EXPECT_TRUE(eventually([&] { return pulse_.sink_volumes() == before; }))
      << pulse_.sink_volumes()[0];
  EXPECT_TRUE(eventually([&] { return !x_.viewable(pill); })) << "released, the pill hides";

  // The next chunk hands the phrase over; the pill shows while it is transcribed.
  pulse_.feed(silence(0.1));
  EXPECT_TRUE(eventually([&] { return typed() == kHeardText; })) << typed() << activity();
  EXPECT_TRUE(eventually([&] { return !x_.viewable(pill) && status()["busy"] == false; }));
  EXPECT_EQ(pill_log.events(), (std::vector<std::string>{"map", "unmap", "map", "unmap"}));

  // The speaker played the start cue and the stop cue: two sounds with the phrase between them.
  const auto heard = speaker.stop();
  std::vector<std::pair<double, double>> sounds;  // start and end in seconds
  constexpr std::size_t kBlock = testing::kMicRate / 100;
  for (std::size_t at = 0; at + kBlock <= heard.size(); at += kBlock) {
    const std::vector<std::int16_t> block(heard.begin() + static_cast<long>(at),
                                          heard.begin() + static_cast<long>(at + kBlock));
    if (testing::peak_of(block) < 300) continue;
    const double time = static_cast<double>(at) / testing::kMicRate;
    if (sounds.empty() || time - sounds.back().second > 0.3) {
      sounds.emplace_back(time, time);
    } else {
      sounds.back().second = time;
    }
  }
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_GT(sounds[1].first - sounds[0].second, 0.5) << "the phrase lies between the cues";
}

}  // namespace
}  // namespace lirra::e2e
