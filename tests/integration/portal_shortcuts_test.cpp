// The hotkey through the desktop portal's global shortcuts, against the real xdg-desktop-portal
// frontend and the test desktop's backend behind it (support/test_portal.h), on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "inbox.h"
#include "session_bus.h"
#include "shell/accelerator.h"
#include "shell/gtk/portal_shortcuts.h"
#include "test_portal.h"

namespace lirra::shell::gtk {
namespace {

using testing::TestPortal;
using Event = std::pair<std::string, ShortcutState>;

// Parses accelerator text for a test. Text that fails to parse records a non-fatal failure naming
// it and returns a default-constructed Accelerator, so the test keeps running instead of calling
// value() on an error.
Accelerator accelerator(const std::string& text) {
  auto parsed = parse_accelerator(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed.value() : Accelerator{};
}

// Each case pairs the text the parser takes with the trigger that portal_trigger must write.
// Modifiers keep their order and are written in capitals: Super becomes LOGO and CommandOrControl
// becomes CTRL. The key is written by its trigger name, so Enter becomes Return, PageDown becomes
// Page_Down, Minus becomes minus and Numpad5 becomes KP_5.
TEST(PortalTrigger, WritesModifiersAndKeyAsTheShortcutsTriggersDo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ctrl+Shift+K", "CTRL+SHIFT+k"},
      {"CommandOrControl+Alt+Space", "CTRL+ALT+space"},
      {"F4", "F4"},
      {"Alt+Space", "ALT+space"},
      {"Super+Enter", "LOGO+Return"},
      {"Shift+Super+PageDown", "SHIFT+LOGO+Page_Down"},
      {"Ctrl+Minus", "CTRL+minus"},
      {"Alt+Numpad5", "ALT+KP_5"},
      {"Ctrl+7", "CTRL+7"},
  };
  for (const auto& [text, trigger] : cases) {
    EXPECT_EQ(portal_trigger(accelerator(text)), trigger) << text;
  }
}

// Each test gets a temporary log folder, a private session bus and the test portal on that bus.
// Members are built in declaration order, so the folder exists before the bus and the bus before
// the portal. They are destroyed in reverse, after any PortalShortcuts local to the test.
class PortalShortcutsTest : public ::testing::Test {
 protected:
  // Opens PortalShortcuts under a test application id. The callback records each pair of
  // accelerator text and state in events_, where tests wait for it. A failed open records a
  // non-fatal failure carrying the error and returns nullptr, so callers ASSERT on the pointer.
  std::unique_ptr<PortalShortcuts> open() {
    auto opened = PortalShortcuts::open("org.halvet.LirraTest",
                                        [this](const std::string& text, ShortcutState state) {
                                          events_.add({text, state});
                                        });
    // The ternary reads error() only when opening failed, and passes an empty string otherwise.
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? std::move(opened).value() : nullptr;
  }

  testing::TempDir logs_;
  testing::SessionBus bus_{logs_.path() / "dbus.log"};
  TestPortal portal_{logs_.path() / "portal.log"};
  testing::Inbox<Event> events_;
};

// One registration leaves exactly one binding on the portal, with the translated trigger and a
// non-empty description. A press and a release driven from the portal arrive named by the
// accelerator's own text, not by the trigger.
TEST_F(PortalShortcutsTest, BindsTheTriggerAndDeliversPressAndReleaseOfTheDesktop) {
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE(shortcuts->register_shortcut(accelerator("Ctrl+Shift+K")));
  const auto bound = portal_.bindings();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].trigger, "CTRL+SHIFT+k");
  EXPECT_FALSE(bound[0].description.empty());

  portal_.press();
  portal_.release();
  const std::vector<Event> expected = {{"Ctrl+Shift+K", ShortcutState::Pressed},
                                       {"Ctrl+Shift+K", ShortcutState::Released}};
  EXPECT_EQ(events_.wait_for(2), expected);
}

// The portal records both bindings under one session id. After unregister_all and a new
// registration, a press reports only the second accelerator.
TEST_F(PortalShortcutsTest, BindingAnotherAcceleratorRebindsTheSessionsShortcut) {
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE(shortcuts->register_shortcut(accelerator("F4")));
  ASSERT_TRUE(shortcuts->unregister_all());
  ASSERT_TRUE(shortcuts->register_shortcut(accelerator("Alt+Space")));
  const auto bound = portal_.bindings();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].trigger, "F4");
  EXPECT_EQ(bound[1].trigger, "ALT+space");
  EXPECT_EQ(bound[0].session, bound[1].session) << "one session for the object's life";

  portal_.press();
  portal_.release();
  const std::vector<Event> expected = {{"Alt+Space", ShortcutState::Pressed},
                                       {"Alt+Space", ShortcutState::Released}};
  EXPECT_EQ(events_.wait_for(2), expected);
}

// The portal is set to bind once per session, so the second registration produces three recorded
// bindings. PortalShortcuts then binds again in a new session and closes the old one. The close is
// polled with eventually because it may land after register_shortcut returns.
TEST_F(PortalShortcutsTest, ADesktopThatBindsOncePerSessionGetsTheNewAcceleratorInANewSession) {
  portal_.bind_once_per_session();
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE(shortcuts->register_shortcut(accelerator("F4")));
  ASSERT_TRUE(shortcuts->register_shortcut(accelerator("Super+Enter")));
  const auto bound = portal_.bindings();
  ASSERT_EQ(bound.size(), 3u);  // F4, the refused second binding, and the new session's
  EXPECT_EQ(bound[2].trigger, "LOGO+Return");
  EXPECT_NE(bound[2].session, bound[0].session);
  EXPECT_TRUE(testing::eventually([&] {
    const auto closed = portal_.closed_sessions();
    return std::find(closed.begin(), closed.end(), bound[0].session) != closed.end();
  })) << "the old session is closed";

  portal_.press();
  portal_.release();
  const std::vector<Event> expected = {{"Super+Enter", ShortcutState::Pressed},
                                       {"Super+Enter", ShortcutState::Released}};
  EXPECT_EQ(events_.wait_for(2), expected);
}

// The F4 release still arrives although it comes after unregister_all. The press and release made
// while nothing is bound must not arrive: had they arrived, they would come before the F5 press
// and change the first three events.
TEST_F(PortalShortcutsTest, AReleaseAfterUnregisteringStillArrivesAndLaterPressesDoNot) {
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE(shortcuts->register_shortcut(accelerator("F4")));
  portal_.press();
  // Waiting for the press before unregistering makes sure the key was reported down while it was
  // bound.
  ASSERT_EQ(events_.wait_for(1).size(), 1u);
  ASSERT_TRUE(shortcuts->unregister_all());
  portal_.release();
  portal_.press();
  portal_.release();
  ASSERT_TRUE(shortcuts->register_shortcut(accelerator("F5")));
  portal_.press();
  const std::vector<Event> expected = {{"F4", ShortcutState::Pressed},
                                       {"F4", ShortcutState::Released},
                                       {"F5", ShortcutState::Pressed}};
  EXPECT_EQ(events_.wait_for(3), expected);
}

// Each portal response code gives its own message that names the accelerator. One object is used
// across the loop, so a refused binding must leave it able to bind again later.
TEST_F(PortalShortcutsTest, ARefusedBindingFailsWithWhatTheDesktopSaid) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1, "the request to bind F4 was declined"},
      {2, "the desktop portal refused to bind F4"},
  };
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  for (const auto& [response, message] : cases) {
    // Only the next Bind step answers with this code, since the F5 registration after the loop
    // succeeds.
    portal_.answer_next(TestPortal::Step::Bind, response);
    const auto bound = shortcuts->register_shortcut(accelerator("F4"));
    ASSERT_FALSE(bound) << response;
    EXPECT_EQ(bound.error(), message);
  }
  // A press while nothing is bound goes nowhere; the one after a binding that worked arrives.
  portal_.press();
  portal_.release();
  ASSERT_TRUE(shortcuts->register_shortcut(accelerator("F5")));
  portal_.press();
  const std::vector<Event> expected = {{"F5", ShortcutState::Pressed}};
  EXPECT_EQ(events_.wait_for(1), expected);
}

// The same two response codes, given to the step that creates the shortcuts session, make open()
// itself fail with a session-specific message.
TEST_F(PortalShortcutsTest, ARefusedSessionFailsTheOpening) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1, "the desktop declined a global shortcuts session"},
      {2, "the desktop portal refused a global shortcuts session"},
  };
  for (const auto& [response, message] : cases) {
    portal_.answer_next(TestPortal::Step::ShortcutsSession, response);
    const auto opened = PortalShortcuts::open("org.halvet.LirraTest", [](auto&&...) {});
    ASSERT_FALSE(opened) << response;
    EXPECT_EQ(opened.error(), message);
  }
}

// Destroying the object closes its portal session. The check polls, because the close may finish
// after reset returns.
TEST_F(PortalShortcutsTest, ClosingTheObjectClosesItsSession) {
  auto shortcuts = open();
  ASSERT_TRUE(shortcuts);
  ASSERT_TRUE(shortcuts->register_shortcut(accelerator("F4")));
  const std::string session = portal_.bindings().at(0).session;
  shortcuts.reset();
  EXPECT_TRUE(testing::eventually([&] {
    const auto closed = portal_.closed_sessions();
    return std::find(closed.begin(), closed.end(), session) != closed.end();
  }));
}

}  // namespace
}  // namespace lirra::shell::gtk
