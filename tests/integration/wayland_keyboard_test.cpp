// The virtual keyboard adapter against a real compositor: a headless sway, with foot (a native
// Wayland terminal) as the focused application. foot runs `cat` into a file, so the file holds
// exactly what reached the application.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "platform/linux/adapters.h"
#include "sway_session.h"
#include "test_support.h"
#include "util/utf8.h"

namespace lirra::platform::linux_adapters {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::eventually;
using testing::read_file;
using testing::run_command;
using testing::SwaySession;

constexpr const char* kTargetAppId = "lirra-target";

class WaylandKeyboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sway_.emplace(); }
  static void TearDownTestSuite() { sway_.reset(); }

  // foot pastes with Ctrl+Shift+V unless told otherwise; a user who pastes dictated text into a
  // terminal with Ctrl+V, as the program sends it, binds it so.
  void SetUp() override {
    const auto config = sway_->home() / ".config" / "foot.ini";
    std::ofstream(config) << "[key-bindings]\n"
                             "clipboard-paste=Control+v Control+Shift+v XF86Paste\n";
    typed_file_ = sway_->home() / ("typed-" + std::to_string(++targets_));
    // `cat` gets each byte as it comes (the terminal is not in line mode).
    target_.emplace(
        sway_->client({"foot", "--config=" + config.string(),
                       std::string("--app-id=") + kTargetAppId, "sh", "-c",
                       "stty -icanon && exec cat > \"$0\"", typed_file_.string()}),
        ChildOptions{.output = log_.path() / "foot.log", .errors = log_.path() / "foot.log"});
    ASSERT_TRUE(eventually([&] {
      return std::filesystem::exists(typed_file_) && sway_->focused_app_id() == kTargetAppId;
    })) << "foot runs and has the focus; its output:\n"
        << read_file(log_.path() / "foot.log");
    factory_ = make_wayland_keyboard();
    ASSERT_NE(factory_, nullptr) << "sway offers a virtual keyboard";
  }

  void TearDown() override { target_.reset(); }

  std::unique_ptr<Keyboard> keyboard() {
    auto created = factory_->create();
    EXPECT_TRUE(created) << created.error();
    return created ? std::move(created.value()) : nullptr;
  }

  std::string typed() const { return read_file(typed_file_); }

  // Whether the target's file comes to hold exactly `expected`.
  ::testing::AssertionResult arrives(const std::string& expected) const {
    if (eventually([&] { return typed() == expected; }, std::chrono::seconds(10))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "foot got \"" << typed() << "\", not \"" << expected << "\"";
  }

  static inline std::optional<SwaySession> sway_;
  static inline int targets_ = 0;
  testing::TempDir log_;
  std::filesystem::path typed_file_;
  std::optional<ChildProcess> target_;
  std::shared_ptr<KeyboardFactory> factory_;
};

// Each text on a keyboard of its own, as each delivery has one: its first character comes right
// after the keyboard's keymaps.
TEST_F(WaylandKeyboardTest, TextsArriveExactlyFromTheirFirstCharacter) {
  const std::string texts[] = {
      // Only keys that the keyboard's first keymap has, right after the keyboard came.
      "v\tv\n",     "Hello, World! 0123456789 ~`@#$%^&*()_+-=[]{}\\|;:'\",.<>/?",
      "café crème", "en – em — dashes",
      "漢字",       "🎤 mic",
      "a\tb",       "line one\nline two\n",
  };
  std::string expected;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto keys = keyboard();
    ASSERT_NE(keys, nullptr);
    const auto done = keys->text(text);
    ASSERT_TRUE(done) << done.error();
    expected += text;
    EXPECT_TRUE(arrives(expected));
  }
}

// sway's seat has no keyboard of its own here: each virtual keyboard that comes gives it one, and
// foot asks for its keyboard anew. Each factory's first text arrives whole all the same, also one
// whose keys the first keymap has (no keymap goes before them).
TEST_F(WaylandKeyboardTest, AKeyboardNewToTheSeatTypesFromItsFirstKey) {
  factory_.reset();
  std::string expected;
  for (const std::string text : {"vvv", "\tv\n", "v", "next"}) {
    SCOPED_TRACE(text);
    auto fresh = make_wayland_keyboard();
    ASSERT_NE(fresh, nullptr);
    auto keys = fresh->create();
    ASSERT_TRUE(keys) << keys.error();
    const auto done = keys.value()->text(text);
    ASSERT_TRUE(done) << done.error();
    expected += text;
    EXPECT_TRUE(arrives(expected));
  }
}

// More distinct characters than a keymap has keys for: typed in stretches, each with a keymap of
// its own, in order.
TEST_F(WaylandKeyboardTest, ATextWithMoreCharactersThanKeysArrivesInOrder) {
  std::string text;
  for (char32_t character = U'一'; character < U'一' + 600; ++character) {
    append_utf8(text, character);
  }
  auto keys = keyboard();
  ASSERT_NE(keys, nullptr);
  const auto done = keys->text(text);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(arrives(text));
}

// Ctrl held, the layout's "v" clicked, Ctrl let go: how a delivery pastes.
TEST_F(WaylandKeyboardTest, ControlVPastesTheClipboard) {
  const std::string clipboard = "pasted from the clipboard, ünïcode too";
  ChildProcess copy(
      {"wl-copy", "--foreground", clipboard},
      ChildOptions{.output = log_.path() / "wl-copy.log", .errors = log_.path() / "wl-copy.log"});
  ASSERT_TRUE(eventually([&] {
    return run_command({"wl-paste", "--no-newline"}).out == clipboard;
  })) << "wl-copy holds the clipboard";

  auto keys = keyboard();
  ASSERT_NE(keys, nullptr);
  for (const auto& step :
       {keys->key(Key::Control, Direction::Press), keys->layout_key(U'v', Direction::Click),
        keys->key(Key::Control, Direction::Release)}) {
    ASSERT_TRUE(step) << step.error();
  }
  EXPECT_TRUE(arrives(clipboard));
}

// A key left held is let go when its keyboard goes: what comes next is plain typing.
TEST_F(WaylandKeyboardTest, KeysHeldAreLetGoWhenTheKeyboardGoes) {
  {
    auto keys = keyboard();
    ASSERT_NE(keys, nullptr);
    ASSERT_TRUE(keys->key(Key::Control, Direction::Press));
  }
  auto keys = keyboard();
  ASSERT_NE(keys, nullptr);
  ASSERT_TRUE(keys->text("v and c"));
  EXPECT_TRUE(arrives("v and c"));
}

// The keymap is ours, so it has a key for every character but NUL.
TEST_F(WaylandKeyboardTest, LayoutKeysGiveAnyCharacterButNul) {
  auto keys = keyboard();
  ASSERT_NE(keys, nullptr);
  for (const char32_t character : {U'é', U'漢', U'x'}) {
    const auto clicked = keys->layout_key(character, Direction::Click);
    EXPECT_TRUE(clicked) << clicked.error();
  }
  EXPECT_TRUE(arrives("é漢x"));
  const auto refused = keys->layout_key(U'\0', Direction::Click);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "you tried to simulate invalid input: (Could not translate the character to the "
            "corresponding virtual-key code and shift state for the current keyboard)");
}

TEST_F(WaylandKeyboardTest, ATextWithNulIsRefusedWhole) {
  auto keys = keyboard();
  ASSERT_NE(keys, nullptr);
  const auto refused = keys->text(std::string("before\0after", 12));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "you tried to simulate invalid input: (the text contained a null byte)");
  ASSERT_TRUE(keys->text("next"));
  EXPECT_TRUE(arrives("next"));
}

TEST(WaylandKeyboardWithoutCompositor, HasNoFactory) {
  testing::TempDir runtime;
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  testing::ScopedEnv display("WAYLAND_DISPLAY", "wayland-nobody-listens");
  EXPECT_EQ(make_wayland_keyboard(), nullptr);
}

}  // namespace
}  // namespace lirra::platform::linux_adapters
