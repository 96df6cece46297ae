// Keystrokes through the desktop portal's remote-desktop keyboard, against the real
// xdg-desktop-portal frontend and the test desktop's backend (support/test_portal.h). The backend
// sees key symbols only: which key of its keymap gives one is the desktop's affair.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/linux/adapters.h"
#include "session_bus.h"
#include "test_portal.h"

namespace lirra::platform::linux_adapters {
namespace {

using testing::TestPortal;

class PortalKeyboardTest : public ::testing::Test {
 protected:
  std::shared_ptr<KeyboardFactory> factory() {
    auto made = make_portal_keyboard(token_file_);
    EXPECT_TRUE(made) << "the portal offers a keyboard";
    return made;
  }

  std::unique_ptr<Keyboard> keyboard(KeyboardFactory& factory) {
    auto created = factory.create();
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return created ? std::move(created).value() : nullptr;
  }

  // Each press directly followed by its release.
  static bool clicks_only(const std::vector<TestPortal::Keysym>& events) {
    if (events.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < events.size(); i += 2) {
      if (events[i].state != 1 || events[i + 1].state != 0) return false;
      if (events[i].keysym != events[i + 1].keysym) return false;
    }
    return true;
  }

  testing::TempDir logs_;
  testing::SessionBus bus_{logs_.path() / "dbus.log"};
  TestPortal portal_{logs_.path() / "portal.log"};
  testing::TempDir roaming_;
  std::filesystem::path token_file_ = roaming_.path() / "org.halvet.lirra" / "remote-desktop.token";
};

TEST_F(PortalKeyboardTest, TypesEveryCharacterAsItsKeysymAndLineFeedAndTabAsTheirKeys) {
  const std::vector<std::string> texts = {
      "Hello, world! 0123 ~{}", "caf\u00e9 na\u00efve \u00c5ngstr\u00f6m",
      "a \u2014 b \u2013 c",    "\u6f22\u5b57\u304b\u306a",
      "\U0001F44D\U0001F600",   "one\ttwo\nthree\n",
  };
  auto made = factory();
  ASSERT_TRUE(made);
  auto keys = keyboard(*made);
  ASSERT_TRUE(keys);
  std::string all;
  for (const auto& text : texts) {
    ASSERT_TRUE(keys->text(text)) << text;
    all += text;
    EXPECT_TRUE(testing::eventually([&] { return portal_.typed_text() == all; }))
        << portal_.typed_text();
  }
  // The last release may still be on its way when the last press has spelled the text.
  EXPECT_TRUE(testing::eventually([&] { return clicks_only(portal_.keysyms()); }));

  // Latin-1 keysyms are their code points, the others 0x01000000 + code point.
  const auto events = portal_.keysyms();
  auto pressed = [&](std::int32_t sym) {
    return std::any_of(events.begin(), events.end(),
                       [&](const auto& event) { return event.keysym == sym && event.state == 1; });
  };
  EXPECT_TRUE(pressed(0xe9));       // é
  EXPECT_TRUE(pressed(0x1002014));  // —
  EXPECT_TRUE(pressed(0x1006f22));  // 漢
  EXPECT_TRUE(pressed(0x101f44d));  // 👍
  EXPECT_TRUE(pressed(0xff0d));     // Return
  EXPECT_TRUE(pressed(0xff09));     // Tab
}

TEST_F(PortalKeyboardTest, ATextWithANullByteIsRefusedWhole) {
  auto made = factory();
  ASSERT_TRUE(made);
  auto keys = keyboard(*made);
  ASSERT_TRUE(keys);
  const auto typed = keys->text(std::string("ab\0c", 4));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "you tried to simulate invalid input: (the text contained a null byte)");
  ASSERT_TRUE(keys->text("z"));
  EXPECT_TRUE(testing::eventually([&] { return portal_.typed_text() == "z"; }))
      << portal_.typed_text();
}

TEST_F(PortalKeyboardTest, HeldKeysAreReleasedWhenTheKeyboardGoesAway) {
  auto made = factory();
  ASSERT_TRUE(made);
  {
    auto keys = keyboard(*made);
    ASSERT_TRUE(keys);
    ASSERT_TRUE(keys->key(Key::Control, Direction::Press));
    ASSERT_TRUE(keys->layout_key(U'v', Direction::Click));
  }
  const std::vector<std::pair<std::int32_t, std::uint32_t>> expected = {
      {0xffe3, 1}, {0x76, 1}, {0x76, 0}, {0xffe3, 0}};
  std::vector<std::pair<std::int32_t, std::uint32_t>> seen;
  EXPECT_TRUE(testing::eventually([&] {
    seen.clear();
    for (const auto& event : portal_.keysyms()) seen.emplace_back(event.keysym, event.state);
    return seen == expected;
  })) << seen.size();
}

TEST_F(PortalKeyboardTest, TheSessionStartsOnFirstUseAndItsRestoreTokenIsKeptForTheNextStart) {
  portal_.give_restore_token("lirra-restore-1");
  {
    auto made = factory();
    ASSERT_TRUE(made);
    EXPECT_EQ(portal_.starts(), 0u) << "nothing is asked of the desktop before the first use";
    ASSERT_TRUE(keyboard(*made));
    ASSERT_TRUE(keyboard(*made));
    EXPECT_EQ(portal_.starts(), 1u) << "one session for every keyboard";
  }
  EXPECT_EQ(testing::read_file(token_file_), "lirra-restore-1\n");
  struct stat info {};
  ASSERT_EQ(::stat(token_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  portal_.give_restore_token("lirra-restore-2");
  auto made = factory();
  ASSERT_TRUE(made);
  ASSERT_TRUE(keyboard(*made));
  const auto selections = portal_.device_selections();
  ASSERT_EQ(selections.size(), 2u);
  EXPECT_EQ(selections[0].types, 1u);
  EXPECT_EQ(selections[0].persist_mode, 2u);
  EXPECT_FALSE(selections[0].restore_token);
  EXPECT_EQ(selections[1].restore_token, "lirra-restore-1");
  EXPECT_EQ(testing::read_file(token_file_), "lirra-restore-2\n");
}

TEST_F(PortalKeyboardTest, ARefusedStartFailsTheKeyboardAndTheNextUseAsksAgain) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1, "the desktop declined to let this program type (the start)"},
      {2, "the desktop portal refused to let this program type (the start)"},
  };
  auto made = factory();
  ASSERT_TRUE(made);
  for (const auto& [response, message] : cases) {
    portal_.answer_next(TestPortal::Step::Start, response);
    const auto created = made->create();
    ASSERT_FALSE(created) << response;
    EXPECT_EQ(created.error(), message);
  }
  auto keys = keyboard(*made);
  ASSERT_TRUE(keys);
  ASSERT_TRUE(keys->text("ok"));
  EXPECT_TRUE(testing::eventually([&] { return portal_.typed_text() == "ok"; }));
}

TEST(PortalKeyboardWithoutDesktop, IsNullWhereThePortalOffersNoKeyboard) {
  // The frontend that the bus starts by itself has no desktop's backend behind it.
  testing::TempDir logs;
  testing::SessionBus bus(logs.path() / "dbus.log");
  EXPECT_EQ(make_portal_keyboard(logs.path() / "token"), nullptr);
}

}  // namespace
}  // namespace lirra::platform::linux_adapters
