// A Wayland session whose desktop offers this program neither global shortcuts nor a way to type
// into its own applications (GNOME before 48 under XWayland, say): the program says so in its
// activity list, once, and dictates the X11 way, which still reaches the X11 windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// After GoogleTest and the headers above: Xlib's macros clash with their names.
#include "desktop_harness.h"

namespace lirra::e2e {
namespace {

class X11FallbackTest : public DesktopTest {
 protected:
  // No compositor serves this name, and the session bus has no portal backend of a desktop.
  testing::ScopedEnv wayland_{"WAYLAND_DISPLAY", "lirra-no-compositor"};
};

TEST_F(X11FallbackTest, TheActivityListSaysOnceWhatCannotReachWaylandAppsAndF4StillTypes) {
  start_target();
  start();
  wait_until_dictating();
  const std::string hotkey_note = "This Wayland desktop offers no global shortcuts";
  const std::string keyboard_note = "This Wayland desktop offers no way to type into";
  EXPECT_TRUE(eventually([&] {
    return lines_starting(hotkey_note).size() == 1 && lines_starting(keyboard_note).size() == 1;
  })) << page("main", kActivity).dump();

  choose_in_tray_menu(TrayItem::Show);
  dashboard_ = wait_window(kDashboardTitle, 400);
  ASSERT_TRUE(eventually([&] { return x_.viewable(dashboard_); }));
  choose("byText('Push-to-talk')", "mode", "push_to_talk");
  close_dashboard();
  focus_target();
  hotkey(true);
  pulse_.feed(testing::speak("Testing one two three."));
  EXPECT_TRUE(pulse_.wait_until_fed());
  hotkey(false);
  pulse_.feed(silence(0.1));
  EXPECT_TRUE(eventually([&] { return typed() == kHeardText; })) << typed() << activity();

  // Setting the hotkey again (the dashboard does at every load) tells nothing new.
  EXPECT_EQ(page("main",
                 "await window.__LIRRA__.invoke('set_hotkey', {accelerator: 'F4'}); "
                 "return true;"),
            Json(true));
  EXPECT_EQ(lines_starting(hotkey_note).size(), 1u) << page("main", kActivity).dump();
  EXPECT_EQ(lines_starting(keyboard_note).size(), 1u) << page("main", kActivity).dump();
}

}  // namespace
}  // namespace lirra::e2e
