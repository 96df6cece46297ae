/*
 * Checks the tray icon, its menu and the pill's pop-up menu against a fake shell that records each
 * window call as a string such as "show main". Each test builds a FakeApp and registers windows
 * and shared state through app.state().manage. It then calls build_tray or one of the event
 * handlers directly, and compares the recorded calls, exit codes, check marks and window flags
 * with expected values. The TrayToggleTest fixture adds the overlay flag and an audio capture, so
 * the overlay switch can be tried against idle, recording and busy dictation.
 */
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "context/context.h"
#include "engine_support.h"
#include "lib/overlay.h"
#include "lib/tray.h"
#include "shell/fake/fake_shell.h"

namespace lirra {
namespace {

using shell::FakeApp;
using shell::MenuItem;
using shell::TrayIconEvent;
using Calls = std::vector<std::string>;

// The three window calls, in this order, that each path bringing up the dashboard is expected to
// make; tests compare whole call lists, so an extra or reordered call fails them.
const Calls kDashboardShown = {"unminimize main", "show main", "focus main"};

// A comparable copy of a menu item without its enabled flag, so a whole menu can be checked with
// one EXPECT_EQ.
struct Item {
  MenuItem::Kind kind;
  std::string id;
  std::string text;
  bool checked;
  bool operator==(const Item&) const = default;
};

// Flattens a menu into Items in menu order, and also expects every item to be enabled, reporting
// the id of any that is not; this catches disabled items even though Item drops the flag.
std::vector<Item> items_of(const shell::Menu& menu) {
  std::vector<Item> items;
  for (const auto& item : menu.items) {
    EXPECT_TRUE(item.enabled) << item.id;
    items.push_back({item.kind, item.id, item.text, item.checked});
  }
  return items;
}

TEST(Tray, IsBuiltWithItsMenuTooltipAndHandlers) {
  FakeApp app;
  ASSERT_TRUE(build_tray(app));
  ASSERT_TRUE(app.tray_spec);
  const shell::TraySpec& spec = *app.tray_spec;

  // Expected order: the show entry, the overlay switch already checked because a fresh tray starts
  // with the overlay on, a separator with empty id and text, then quit.
  const std::vector<Item> expected = {
      {MenuItem::Kind::Normal, "show", "Show Halvet Lirra", false},
      {MenuItem::Kind::Check, "overlay", "Status overlay", true},
      {MenuItem::Kind::Separator, "", "", false},
      {MenuItem::Kind::Normal, "quit", "Quit", false},
  };
  EXPECT_EQ(items_of(spec.menu), expected);
  EXPECT_EQ(spec.tooltip, "Halvet Lirra");
  EXPECT_FALSE(spec.menu_on_left_click);
  EXPECT_FALSE(spec.icon) << "no context registered, so no icon";
  // The live tray's mark must agree with the spec's initial check.
  EXPECT_TRUE(app.tray->checked.at("overlay"));

  // The spec's handlers are the tray's own.
  app.add_window("main");
  // A default-constructed TrayIconEvent brings up the dashboard here; together with the TrayIcon
  // cases below, this holds only if its defaults are the left-click release.
  spec.on_icon_event(app, TrayIconEvent{});
  spec.on_menu_event(app, "quit");
  EXPECT_EQ(app.window_calls(), kDashboardShown);
  // Quit asks the app to exit with code 0, which the fake records in exit_codes.
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
}

TEST(Tray, CarriesTheContextsDefaultWindowIcon) {
  FakeApp app;
  auto context = std::make_shared<context::AppContext>();
  // 16 * 16 pixels * 4 bytes of RGBA = 1024 bytes, all one value, so the test can check the bytes
  // reach the spec unchanged.
  context->default_icon = {16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x7f)};
  app.state().manage(context);
  ASSERT_TRUE(build_tray(app));
  ASSERT_TRUE(app.tray_spec->icon);
  EXPECT_EQ(app.tray_spec->icon->width, 16u);
  EXPECT_EQ(app.tray_spec->icon->rgba, context->default_icon.rgba);
}

TEST(Tray, AFailureToCreateItIsReturned) {
  FakeApp app;
  app.tray_error = "no notification area";
  // The result converts to false on failure and carries the shell's error text unchanged in
  // error().
  const auto tray = build_tray(app);
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "no notification area");
}

TEST(TrayIcon, OnlyTheReleaseOfALeftClickShowsTheDashboard) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  // Only Click with Left and Up is true; the other cases cover a press, other buttons, a double
  // click and pointer movement.
  const struct {
    TrayIconEvent event;
    bool shows;
  } cases[] = {
      {{K::Click, B::Left, S::Up}, true},        {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},      {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},        {{K::Leave, B::Left, S::Up}, false},
  };
  for (const auto& c : cases) {
    // Enums are printed as integers, so a failing case names its kind, button and state.
    SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(c.event.kind) << ", button "
                                      << static_cast<int>(c.event.button) << ", state "
                                      << static_cast<int>(c.event.state));
    // A fresh app per case keeps the calls of earlier cases out of the comparison.
    FakeApp app;
    app.add_window("main");
    on_tray_icon_event(app, c.event);
    EXPECT_EQ(app.window_calls(), c.shows ? kDashboardShown : Calls{});
  }
}

TEST(ShowMainWindow, RestoresShowsAndFocusesEvenWhenEachStepFails) {
  FakeApp app;
  auto main = app.add_window("main");
  // Starting minimized lets the test see that the window is really restored, not only that the
  // call was recorded.
  main->minimized = true;
  show_main_window(app);
  EXPECT_EQ(app.window_calls(), kDashboardShown);
  EXPECT_FALSE(main->minimized.load());
  EXPECT_TRUE(main->visible.load());

  // Drops the calls recorded so far, so the next comparison covers only the failing run.
  app.clear();
  // With every window operation failing, all three steps are still attempted in the same order;
  // one failure does not stop the next step.
  main->fail_operations = true;
  show_main_window(app);
  EXPECT_EQ(app.window_calls(), kDashboardShown);
}

TEST(ShowMainWindow, WithoutADashboardEveryPathDoesNothing) {
  FakeApp app;
  // Only the pill exists, so there is no window labelled main, and none of the four entry points
  // that show the dashboard may make any window call.
  app.add_window(kOverlayLabel);
  ASSERT_TRUE(build_tray(app));
  show_main_window(app);
  on_tray_icon_event(app, TrayIconEvent{});
  on_tray_menu_event(app, "show");
  on_overlay_menu_event(app, "overlay_show");
  EXPECT_TRUE(app.window_calls().empty());
}

// The tray on a running program: the pill, the switch and the dictation state.
struct TrayToggleTest : ::testing::Test {
  // The flag and the capture are registered before build_tray, so the switch finds both in app
  // state.
  TrayToggleTest() {
    app.state().manage(enabled);
    app.state().manage(capture);
    EXPECT_TRUE(build_tray(app));
  }

  // Starts from the built-in audio config and changes only hide_widget_when_idle, so the idle rule
  // is the one variable.
  void set_hide_when_idle(bool hide) {
    audio::Config config = audio::Config::built_in();
    config.hide_widget_when_idle = hide;
    capture->apply_config(config);
  }

  FakeApp app;
  std::shared_ptr<shell::FakeWindow> pill = app.add_window(kOverlayLabel);
  std::shared_ptr<OverlayEnabled> enabled = std::make_shared<OverlayEnabled>();
  // Members are initialized in declaration order: app must come before pill and engine, and engine
  // before capture, which takes both.
  std::shared_ptr<Engine> engine = testing::idle_engine(app);
  std::shared_ptr<audio::Capture> capture =
      std::make_shared<audio::Capture>(app, engine, std::make_shared<audio::SharedState>());
};

TEST_F(TrayToggleTest, TheSwitchFlipsTheFlagAppliesTheRuleAndKeepsTheMarkInStep) {
  set_hide_when_idle(false);
  pill->visible = true;
  for (int toggle = 1; toggle <= 5; ++toggle) {
    SCOPED_TRACE(toggle);
    // The flag starts on, so odd toggles turn it off and even ones turn it on: toggle 1 gives
    // false, toggle 2 true, and toggle 5 ends off.
    const bool on = toggle % 2 == 0;
    app.clear();
    on_tray_menu_event(app, "overlay");
    EXPECT_EQ(enabled->value.load(), on);
    EXPECT_EQ(app.tray->checked.at("overlay"), on);
    EXPECT_EQ(pill->visible.load(), on);
    // Switching on queries visibility, shows the pill and raises it topmost; switching off queries
    // and only hides it.
    const Calls expected = on ? Calls{"visible overlay", "show overlay", "topmost overlay"}
                              : Calls{"visible overlay", "hide overlay"};
    EXPECT_EQ(app.window_calls(), expected);
  }
  EXPECT_TRUE(app.events().empty()) << "the switch sends no status event";
}

TEST_F(TrayToggleTest, TurningTheSwitchOnShowsTheHiddenPillOnlyWhenDictationIsActive) {
  set_hide_when_idle(true);
  // With hide-when-idle set, switching on shows the pill only while recording or busy, and
  // switching off hides it even while recording.
  on_tray_menu_event(app, "overlay");  // off
  ASSERT_FALSE(pill->visible.load());

  on_tray_menu_event(app, "overlay");  // on, idle
  EXPECT_FALSE(pill->visible.load());

  on_tray_menu_event(app, "overlay");  // off
  // Dictation is simulated by setting the shared flags directly.
  capture->shared->recording = true;
  on_tray_menu_event(app, "overlay");  // on, recording
  EXPECT_TRUE(pill->visible.load());

  on_tray_menu_event(app, "overlay");  // off while recording
  EXPECT_FALSE(pill->visible.load());
  capture->shared->recording = false;
  capture->shared->busy = true;
  on_tray_menu_event(app, "overlay");  // on, transcribing
  EXPECT_TRUE(pill->visible.load());
}

TEST_F(TrayToggleTest, AMarkThatCannotBeSetLeavesTheFlagChanged) {
  // The overlay flag flips to false even though setting the mark fails, so the check mark stays
  // true and the two disagree.
  app.tray->fail_set_checked = true;
  on_tray_menu_event(app, "overlay");
  EXPECT_FALSE(enabled->value.load());
  EXPECT_TRUE(app.tray->checked.at("overlay"));
}

TEST(MenuHandlers, QuitItemsExitWithZeroAndEachHandlerIgnoresTheOthersIds) {
  // Tray ids are plain and pill ids carry an overlay_ prefix; matching is exact, so a capitalised
  // id or one with a trailing space does nothing.
  const struct {
    bool tray_handler;
    const char* id;
    Calls calls;
    std::vector<int> exits;
  } cases[] = {
      {true, "show", kDashboardShown, {}},
      {true, "quit", {}, {0}},
      {true, "overlay_show", {}, {}},
      {true, "overlay_quit", {}, {}},
      {true, "Quit", {}, {}},
      {true, "quit ", {}, {}},
      {false, "overlay_show", kDashboardShown, {}},
      {false, "overlay_quit", {}, {0}},
      {false, "show", {}, {}},
      {false, "quit", {}, {}},
      {false, "overlay", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tray_handler ? "tray: " : "pill: ") + c.id);
    FakeApp app;
    app.add_window("main");
    auto pill = app.add_window(kOverlayLabel);
    auto enabled = std::make_shared<OverlayEnabled>();
    app.state().manage(enabled);
    ASSERT_TRUE(build_tray(app));

    if (c.tray_handler) {
      on_tray_menu_event(app, c.id);
    } else {
      on_overlay_menu_event(app, c.id);
    }

    EXPECT_EQ(app.window_calls(), c.calls);
    EXPECT_EQ(app.exit_codes, c.exits);
    // No id, not even "overlay" sent to the pill handler, turns the overlay flag off.
    EXPECT_TRUE(enabled->value.load());
  }
}

TEST(OverlayMenu, PopsTheThreeItemMenuUpOverTheCallingWindow) {
  FakeApp app;
  auto main = app.add_window("main");
  auto pill = app.add_window(kOverlayLabel);

  // The menu is popped up over the window handle that is passed in.
  ASSERT_TRUE(show_overlay_menu(app, pill));

  EXPECT_EQ(app.window_calls(), Calls{"menu overlay"});
  ASSERT_TRUE(pill->last_menu);
  const std::vector<Item> expected = {
      {MenuItem::Kind::Normal, "overlay_show", "Open Halvet Lirra", false},
      {MenuItem::Kind::Separator, "", "", false},
      {MenuItem::Kind::Normal, "overlay_quit", "Quit Halvet Lirra", false},
  };
  EXPECT_EQ(items_of(*pill->last_menu), expected);
  // The dashboard receives no menu, even though it exists.
  EXPECT_FALSE(main->last_menu);
}

TEST(OverlayMenu, AFailedPopUpRejectsTheCommandWithTheShellsMessage) {
  FakeApp app;
  auto pill = app.add_window(kOverlayLabel);
  pill->fail_operations = true;
  const auto shown = show_overlay_menu(app, pill);
  ASSERT_FALSE(shown);
  // The failing window's message becomes the command's error unchanged.
  EXPECT_EQ(shown.error(), "the window refused menu");
}

}  // namespace
}  // namespace lirra
