// Delivery of a transcript through the real keyboard and clipboard on a private Xvfb: a focused
// window of the test records what arrives, xclip reads the clipboard, and a GTK main loop runs on
// a thread of the test as the shell runs it on the main thread.

// GoogleTest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/delivery.h"
#include "platform/linux/adapters.h"
#include "test_support.h"
#include "x11_clients.h"
#include "xvfb_server.h"

namespace lirra {
namespace {

using platform::linux_adapters::make_clipboard;
using platform::linux_adapters::make_keyboard;

// One server for the whole process: GTK keeps its display connection until the process ends.
testing::XvfbServer& x_server() { return testing::shared_xvfb(); }

// A press or a release of the key with this unshifted keysym.
struct KeyEvent {
  bool press;
  KeySym keysym;
  bool operator==(const KeyEvent&) const = default;
};

std::vector<KeyEvent> key_events(const std::vector<testing::KeyRecord>& records) {
  std::vector<KeyEvent> events;
  for (const auto& record : records) events.push_back({record.press, record.keysym});
  return events;
}

class DeliveryX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_server();
    static testing::ScopedEnv no_accessibility_bus("NO_AT_BRIDGE", "1");
    loop_ = std::make_unique<testing::GtkLoop>();
  }
  static void TearDownTestSuite() { loop_.reset(); }

  Result<> deliver(const std::string& text, audio::OutputMode mode) {
    return audio::deliver(text, mode, *keyboards, *clipboard);
  }

  static std::unique_ptr<testing::GtkLoop> loop_;
  std::shared_ptr<platform::KeyboardFactory> keyboards = make_keyboard();
  std::shared_ptr<platform::Clipboard> clipboard = make_clipboard();
};

std::unique_ptr<testing::GtkLoop> DeliveryX11Test::loop_;

// Each delivery is followed by an "x" typed by the test, so that a key press the mode should not
// make shows up before the marker instead of going unseen.
TEST_F(DeliveryX11Test, PasteAndClipboardModesLeaveTheTextOnTheClipboardAndOnlyPastePressesCtrlV) {
  const KeyEvent marker[] = {{true, XK_x}, {false, XK_x}};
  const struct {
    audio::OutputMode mode;
    std::string text;
    std::vector<KeyEvent> keys;
  } cases[] = {
      {audio::OutputMode::Paste,
       "Grüße aus Lirra 😀",
       {{true, XK_Control_L}, {true, XK_v}, {false, XK_v}, {false, XK_Control_L}}},
      {audio::OutputMode::Clipboard, "only on the clipboard", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.mode)));
    testing::KeyWindow window;
    ASSERT_TRUE(deliver(c.text, c.mode));
    EXPECT_EQ(testing::read_clipboard(), c.text);

    auto keyboard = keyboards->create();
    ASSERT_TRUE(keyboard) << keyboard.error();
    ASSERT_TRUE(keyboard.value()->text("x"));
    std::vector<KeyEvent> expected = c.keys;
    expected.insert(expected.end(), std::begin(marker), std::end(marker));
    const auto records = window.wait_for_events(expected.size());
    EXPECT_EQ(key_events(records), expected);
    if (c.mode == audio::OutputMode::Paste) {
      ASSERT_GE(records.size(), 2u);
      EXPECT_TRUE(records[1].state & ControlMask) << "the v press is not a Ctrl+V";
    }
  }
}

TEST_F(DeliveryX11Test, TypeModeTypesCharactersWithEnterForLineFeedsAndTabForTabs) {
  testing::KeyWindow window;
  ASSERT_TRUE(deliver("one\ntwo\tthree", audio::OutputMode::Type));
  EXPECT_EQ(window.wait_for_text("one<Enter>two<Tab>three"), "one<Enter>two<Tab>three");
}

}  // namespace
}  // namespace lirra
