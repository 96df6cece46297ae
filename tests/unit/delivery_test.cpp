/*
 * Tests `deliver`, which places text in one of three ways: typing it, pasting it with Ctrl+V, or
 * only setting the clipboard. It also tests `set_clipboard`'s retries while the clipboard is busy.
 * The fake keyboard factory and the clipboard write to one shared event log. That lets each test
 * read the exact order of clipboard writes, keyboard creation, key steps and keyboard drops.
 * Failures are injected by naming a failing step or an error text, and the tests check both the
 * error wording and which steps still ran.
 */
#include "audio/delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"

namespace lirra::audio {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// The error expected when every attempt finds the clipboard held.
constexpr const char* kHeld =
    "couldn't set clipboard: The native clipboard is not accessible due to being held by another "
    "party.";

class DeliveryTest : public ::testing::Test {
 protected:
  // Sharing the keyboard log puts clipboard writes in the same sequence as key events.
  DeliveryTest() { clipboard_.log = keyboards_.log; }

  Result<> deliver_as(audio::OutputMode mode, const std::string& text) {
    // Both delivery waits are 1 ms to keep the tests quick.
    return deliver(text, mode, keyboards_, clipboard_, DeliveryTimings{1ms, 1ms});
  }
  Events events() const { return keyboards_.log->events(); }

  platform::FakeKeyboardFactory keyboards_;
  platform::FakeClipboard clipboard_;
};

TEST_F(DeliveryTest, TypeHandsTheWholeTextToAKeyboardOfItsOwn) {
  ASSERT_TRUE(deliver_as(audio::OutputMode::Type, "one\ntwo\tthree"));
  ASSERT_TRUE(deliver_as(audio::OutputMode::Type, "again"));
  // Each delivery creates and drops its own keyboard, and the whole text, newline and tab
  // included, goes out as a single text step.
  EXPECT_EQ(events(),
            (Events{"create", "text one\ntwo\tthree", "drop", "create", "text again", "drop"}));
  EXPECT_EQ(clipboard_.attempts(), 0);
}

TEST_F(DeliveryTest, TypeFailuresNameTheKeyboard) {
  // `assign` with a length keeps the NUL byte, where a plain literal would end the string; the
  // step must match the three-character text below.
  keyboards_.failing_step.assign("text a\0b", 8);
  keyboards_.failure_description =
      "you tried to simulate invalid input: (the text contained a null byte)";
  // Built with a length so the NUL stays in the text.
  auto typed = deliver_as(audio::OutputMode::Type, std::string("a\0b", 3));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(),
            "couldn't type text: you tried to simulate invalid input: (the text contained a null "
            "byte)");

  // A keyboard that cannot be created gives the same "couldn't type text" prefix.
  keyboards_.create_error = "no display";
  auto created = deliver_as(audio::OutputMode::Type, "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "couldn't type text: no display");
}

TEST_F(DeliveryTest, PasteSetsTheClipboardThenPressesCtrlV) {
  ASSERT_TRUE(deliver_as(audio::OutputMode::Paste, "hello"));
  // The clipboard is written before any keyboard exists, and Control is held around the v click.
  EXPECT_EQ(events(), (Events{"clipboard hello", "create", "press Control", "click v",
                              "release Control", "drop"}));
  EXPECT_EQ(clipboard_.text(), "hello");
}

TEST_F(DeliveryTest, PasteStopsAtTheFailingKeyAndCtrlIsLetGo) {
  keyboards_.failing_step = "click v";
  keyboards_.failure_description =
      "you tried to simulate invalid input: (Could not translate the character to the "
      "corresponding virtual-key code and shift state for the current keyboard)";
  auto pasted = deliver_as(audio::OutputMode::Paste, "hello");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "couldn't paste: " + keyboards_.failure_description);
  // No step runs after the failed click; Control is released as the keyboard drops, so the key is
  // not left held.
  EXPECT_EQ(events(), (Events{"clipboard hello", "create", "press Control",
                              "release Control (drop)", "drop"}));
}

TEST_F(DeliveryTest, PastePressesNoKeyWhenTheClipboardFails) {
  // A plain write failure is returned after one attempt; only a busy answer is retried.
  clipboard_.failing = true;
  auto pasted = deliver_as(audio::OutputMode::Paste, "hello");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(),
            "couldn't set clipboard: Unknown error while interacting with the clipboard: Could not "
            "place the specified text to the clipboard");
  EXPECT_EQ(clipboard_.attempts(), 1) << "a failed write is not a busy clipboard";

  clipboard_.failing = false;
  // 100 busy answers outlast every retry, so the held error comes back and no keyboard is made.
  clipboard_.busy_answers = 100;
  pasted = deliver_as(audio::OutputMode::Paste, "hello");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), kHeld);
  EXPECT_TRUE(events().empty());
}

TEST_F(DeliveryTest, ClipboardModeOnlySetsTheClipboard) {
  // Non-ASCII text is set on the clipboard exactly as given.
  ASSERT_TRUE(deliver_as(audio::OutputMode::Clipboard, "caf\u00e9"));
  EXPECT_EQ(events(), (Events{"clipboard caf\u00e9"}));
}

// Six busy answers make all six attempts fail, with five 5 ms waits between them. So at least 25
// ms pass and nothing is stored. With five busy answers, the sixth attempt succeeds.
TEST(SetClipboard, TriesSixTimesFiveMillisecondsApart) {
  platform::FakeClipboard held;
  held.busy_answers = 6;
  const auto began = std::chrono::steady_clock::now();
  auto placed = set_clipboard(held, "text");
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), kHeld);
  EXPECT_EQ(held.attempts(), 6);
  EXPECT_GE(waited, 25ms) << "five waits between six attempts";
  EXPECT_EQ(held.text(), std::nullopt);

  platform::FakeClipboard freed_in_time;
  freed_in_time.busy_answers = 5;
  EXPECT_TRUE(set_clipboard(freed_in_time, "text"));
  EXPECT_EQ(freed_in_time.attempts(), 6);
  EXPECT_EQ(freed_in_time.text(), "text");
}

}  // namespace
}  // namespace lirra::audio
