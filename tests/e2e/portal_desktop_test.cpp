// A Wayland session whose desktop offers its portal's global shortcuts and remote-desktop
// keyboard (the real xdg-desktop-portal frontend, the test desktop's backend behind it): the
// desktop's presses and releases drive dictation, setting the hotkey binds it anew, and the
// dictated text goes to the desktop as key symbols. A desktop that refuses the hotkey leaves the
// X11 way and a word in the activity list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_portal.h"
// After GoogleTest and the headers above: Xlib's macros clash with their names.
#include "desktop_harness.h"

namespace lirra::e2e {
namespace {

using testing::TestPortal;

constexpr const char* kRefusedNote = "The desktop did not bind the hotkey";

class PortalDesktopTest : public DesktopTest {
 protected:
  // The program goes before the portal it talks to.
  ~PortalDesktopTest() override { end_program(); }

  // Waits until the program has bound `trigger` through the portal.
  ::testing::AssertionResult bound(const std::string& trigger) {
    std::vector<TestPortal::Binding> seen;
    if (eventually([&] {
          seen = portal_.bindings();
          return !seen.empty() && seen.back().trigger == trigger;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "last binding: " << (seen.empty() ? "none" : seen.back().trigger);
  }

  void set_hotkey(const std::string& accelerator) {
    EXPECT_EQ(page("main", "await window.__LIRRA__.invoke('set_hotkey', {accelerator: '" +
                               accelerator + "'}); return true;"),
              Json(true));
  }

  // Says one phrase with the desktop's shortcut: held (push-to-talk) or between two presses.
  void say_with_portal_hotkey(bool toggle) {
    portal_.press();
    if (toggle) portal_.release();
    EXPECT_TRUE(status_becomes("recording", true));
    pulse_.feed(testing::speak("Testing one two three."));
    pulse_.feed(silence(0.5));
    EXPECT_TRUE(pulse_.wait_until_fed());
    if (toggle) portal_.press();
    portal_.release();
    EXPECT_TRUE(status_becomes("recording", false));
    pulse_.feed(silence(0.1));
  }

  // No compositor serves this name: the program takes the portal's ways, which the bus has.
  testing::ScopedEnv wayland_{"WAYLAND_DISPLAY", "lirra-no-compositor"};
  TestPortal portal_{logs_.path() / "portal.log"};
};

TEST_F(PortalDesktopTest, TheDesktopsShortcutDrivesDictationAndTheTextGoesToItsKeyboard) {
  start();
  wait_until_dictating();
  ASSERT_TRUE(bound("F4"));

  open_dashboard();
  open_settings_view();
  choose("byText('Type')", "output", "type");
  // Back from the settings, where the modes are.
  ASSERT_TRUE(click(dashboard_, "main", R"(document.querySelector('[aria-label="Settings"]'))"));
  choose("byText('Push-to-talk')", "mode", "push_to_talk");
  close_dashboard();
  EXPECT_EQ(portal_.starts(), 0u) << "the keyboard's session waits for the first text";

  say_with_portal_hotkey(false);
  EXPECT_TRUE(eventually([&] { return portal_.typed_text() == kHeardText; }))
      << portal_.typed_text() << activity();
  EXPECT_EQ(portal_.starts(), 1u);

  open_dashboard();
  choose("byText('Toggle')", "mode", "toggle");
  close_dashboard();
  set_hotkey("Ctrl+Shift+K");
  ASSERT_TRUE(bound("CTRL+SHIFT+k"));
  say_with_portal_hotkey(true);
  EXPECT_TRUE(eventually([&] {
    return portal_.typed_text() == std::string(kHeardText) + kHeardText;
  })) << portal_.typed_text()
      << activity();
  EXPECT_EQ(portal_.starts(), 1u) << "one session for the program's run";

  EXPECT_TRUE(lines_starting("This Wayland desktop offers no").empty())
      << page("main", kActivity).dump();
  EXPECT_TRUE(lines_starting(kRefusedNote).empty()) << page("main", kActivity).dump();
}

TEST_F(PortalDesktopTest, AHotkeyTheDesktopRefusesFallsBackToTheX11GrabWithANote) {
  portal_.answer_next(TestPortal::Step::Bind, 1);
  start_target();
  start();
  wait_until_dictating();
  EXPECT_TRUE(eventually([&] { return lines_starting(kRefusedNote).size() == 1; }))
      << page("main", kActivity).dump();
  const auto note = lines_starting(kRefusedNote);
  ASSERT_EQ(note.size(), 1u);
  EXPECT_NE(note[0].find("the request to bind F4 was declined"), std::string::npos) << note[0];

  // The X11 grab has the hotkey now: F4 in an X11 window dictates.
  open_dashboard();
  choose("byText('Push-to-talk')", "mode", "push_to_talk");
  close_dashboard();
  focus_target();
  hotkey(true);
  EXPECT_TRUE(status_becomes("recording", true));
  pulse_.feed(testing::speak("Testing one two three."));
  EXPECT_TRUE(pulse_.wait_until_fed());
  hotkey(false);
  EXPECT_TRUE(status_becomes("recording", false));
  pulse_.feed(silence(0.1));
  EXPECT_TRUE(eventually([&] { return received_wavs().size() == 1; })) << activity();

  // The desktop is not asked again in this run, and the note is not said twice.
  const std::size_t asked = portal_.bindings().size();
  set_hotkey("F4");
  EXPECT_EQ(portal_.bindings().size(), asked);
  EXPECT_EQ(lines_starting(kRefusedNote).size(), 1u) << page("main", kActivity).dump();
}

}  // namespace
}  // namespace lirra::e2e
