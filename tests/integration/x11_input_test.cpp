// The keyboard and clipboard adapters against a private Xvfb, checked through real X clients: a
// window of the test that has the input focus and translates its key events like any application
// (Xutf8LookupString), and xclip reading the clipboard.

// GoogleTest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/adapters.h"
#include "test_support.h"
#include "x11_clients.h"
#include "xvfb_server.h"

namespace lirra {
namespace {

using platform::Direction;
using platform::Key;
using platform::linux_adapters::make_clipboard;
using platform::linux_adapters::make_keyboard;
using testing::GtkLoop;
using testing::KeyWindow;
using testing::open_display;
using testing::read_clipboard;

// Called for its side effect of starting the shared Xvfb server, which then serves every test in
// this file.
testing::XvfbServer& x_server() { return testing::shared_xvfb(); }

// The keysyms of every key code, to see that the keyboard leaves the mapping as it found it.
std::vector<std::vector<KeySym>> keymap_snapshot(Display* display) {
  // XDisplayKeycodes gives the inclusive range of key codes, so the count is max - min + 1.
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  const int count = max_code - min_code + 1;
  // Xlib returns one flat array of count × per_code keysyms, which is cut into one vector per key
  // code and then released with XFree.
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), count, &per_code);
  std::vector<std::vector<KeySym>> keys;
  for (int key = 0; key < count; ++key)
    keys.emplace_back(syms + key * per_code, syms + (key + 1) * per_code);
  XFree(syms);
  return keys;
}

// Counts key codes that have no keysym at all; these are the free codes a keyboard could borrow
// for characters outside the layout.
int empty_key_codes(Display* display) {
  const auto keys = keymap_snapshot(display);
  return static_cast<int>(std::count_if(keys.begin(), keys.end(), [](const auto& syms) {
    return std::all_of(syms.begin(), syms.end(), [](KeySym sym) { return sym == NoSymbol; });
  }));
}

bool any_key_down(Display* display) {
  char keys[32];
  // XQueryKeymap fills 32 bytes, one bit per key code for 256 codes, so any non-zero byte means
  // some key is still down.
  XQueryKeymap(display, keys);
  for (const char byte : keys) {
    if (byte != 0) return true;
  }
  return false;
}

class XTestKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override { x_server(); }

  // create() returns a value-or-error; an error is turned into an exception so the test stops with
  // its message.
  std::unique_ptr<platform::Keyboard> new_keyboard() {
    auto keyboard = make_keyboard()->create();
    if (!keyboard) throw std::runtime_error(keyboard.error());
    return std::move(keyboard).value();
  }
};

TEST_F(XTestKeyboardTest, TypesEveryCharacterAsItselfAndLeavesTheKeymapAsItWas) {
  KeyWindow window;
  auto observer = open_display();
  const auto keymap_before = keymap_snapshot(observer.get());
  struct Case {
    std::string text;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"one\ntwo\tthree", "one<Enter>two<Tab>three"},
      {"Hello, World! ABC xyz", "Hello, World! ABC xyz"},
      {"~!@#$%^&*()_+{}|:\"<>? `-=[]\\;',./", "~!@#$%^&*()_+{}|:\"<>? `-=[]\\;',./"},
      {"é ß € ü, Straße", "é ß € ü, Straße"},
      {"😀 漢字 ÀÉ", "😀 漢字 ÀÉ"},
      {"a\rb", "a\rb"},  // a carriage return is a character, not an Enter click
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts from an empty window and a fresh keyboard, so the text seen belongs to this
    // case alone.
    window.clear();
    auto keyboard = new_keyboard();
    ASSERT_TRUE(keyboard->text(c.text)) << "typing failed";
    // A marker after each case shows that nothing else arrives after the expected text.
    ASSERT_TRUE(keyboard->text("|"));
    EXPECT_EQ(window.wait_for_text(c.seen + "|"), c.seen + "|");
  }
  // After all cases, including characters outside the layout, the key mapping must be exactly what
  // it was before.
  EXPECT_EQ(keymap_snapshot(observer.get()), keymap_before);
}

TEST_F(XTestKeyboardTest, TypesMoreForeignCharactersThanThereAreFreeKeyCodes) {
  KeyWindow window;
  auto observer = open_display();
  const auto keymap_before = keymap_snapshot(observer.get());
  std::string text;
  // Asks for more foreign characters than there are free key codes (for example 23 when 10 are
  // free), so the keyboard must reuse codes while typing.
  const int count = 2 * empty_key_codes(observer.get()) + 3;
  for (int i = 0; i < count; ++i) {
    // Each character is U+4E00 plus i, encoded by hand into three UTF-8 bytes: the top four bits
    // with 0xE0, then two groups of six bits with 0x80.
    const char32_t c = U'\u4e00' + static_cast<char32_t>(i);  // three UTF-8 bytes each
    text += static_cast<char>(0xe0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (c & 0x3f));
    // An "x" follows characters 0, 7, 14 and so on, mixing keys from the layout into the foreign
    // run.
    if (i % 7 == 0) text += "x";  // layout keys in between
  }
  ASSERT_TRUE(new_keyboard()->text(text));
  EXPECT_EQ(window.wait_for_text(text), text);
  EXPECT_EQ(keymap_snapshot(observer.get()), keymap_before);
}

TEST_F(XTestKeyboardTest, CapsLockDoesNotChangeTheTypedCharacters) {
  KeyWindow window;
  auto observer = open_display();
  // Locks Caps Lock through XKB on the observer connection; XSync makes the server apply it before
  // typing starts.
  XkbLockModifiers(observer.get(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(observer.get(), False);
  ASSERT_TRUE(new_keyboard()->text("aB1!zé"));
  EXPECT_EQ(window.wait_for_text("aB1!zé"), "aB1!zé");
  XkbStateRec state{};
  XkbGetState(observer.get(), XkbUseCoreKbd, &state);
  // The keyboard must leave the lock on after typing, and the next lines turn it off so later
  // tests see the normal state.
  EXPECT_TRUE(state.locked_mods & LockMask) << "Caps Lock is on again afterwards";
  XkbLockModifiers(observer.get(), XkbUseCoreKbd, LockMask, 0);
  XSync(observer.get(), False);
}

TEST_F(XTestKeyboardTest, TextWithNulIsRefusedWhole) {
  KeyWindow window;
  auto keyboard = new_keyboard();
  using namespace std::string_literals;
  // The string literal suffix keeps the NUL inside the five-byte string; a plain literal would
  // stop at "ab".
  const auto result = keyboard->text("ab\0cd"s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "you tried to simulate invalid input: (the text contained a null byte)");
  // Only the marker arriving shows that none of "ab" or "cd" was typed before the refusal.
  ASSERT_TRUE(keyboard->text("|"));
  EXPECT_EQ(window.wait_for_text("|"), "|");
}

TEST_F(XTestKeyboardTest, ControlWithTheLayoutsVKeyIsAPasteChord) {
  KeyWindow window;
  auto keyboard = new_keyboard();
  ASSERT_TRUE(keyboard->key(Key::Control, Direction::Press));
  ASSERT_TRUE(keyboard->layout_key(U'v', Direction::Click));
  ASSERT_TRUE(keyboard->key(Key::Control, Direction::Release));
  // Control press, v press, v release and Control release make four key events; the v press must
  // carry ControlMask and no Shift.
  const auto events = window.wait_for_events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].press && events[0].keysym == XK_Control_L);
  EXPECT_TRUE(events[1].press && events[1].keysym == XK_v);
  EXPECT_TRUE(events[1].state & ControlMask);
  EXPECT_FALSE(events[1].state & ShiftMask);
  EXPECT_TRUE(!events[2].press && events[2].keysym == XK_v);
  EXPECT_TRUE(!events[3].press && events[3].keysym == XK_Control_L);
}

TEST_F(XTestKeyboardTest, LayoutKeyHoldsTheShiftTheCharacterNeeds) {
  KeyWindow window;
  // The question mark needs Shift on the layout in use, so the first event is Shift_L going down
  // and the character key arrives with ShiftMask.
  ASSERT_TRUE(new_keyboard()->layout_key(U'?', Direction::Click));
  EXPECT_EQ(window.wait_for_text("?"), "?");
  const auto events = window.wait_for_events(4);
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events[0].press && events[0].keysym == XK_Shift_L);
  EXPECT_TRUE(events[1].press && (events[1].state & ShiftMask));
}

TEST_F(XTestKeyboardTest, LayoutKeyForACharacterOutsideTheLayoutFails) {
  KeyWindow window;
  auto keyboard = new_keyboard();
  const auto result = keyboard->layout_key(U'é', Direction::Click);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "you tried to simulate invalid input: (Could not translate the character to the "
            "corresponding virtual-key code and shift state for the current keyboard)");
  // After a refused layout key, the same keyboard still types.
  ASSERT_TRUE(keyboard->text("|"));
  EXPECT_EQ(window.wait_for_text("|"), "|");
}

TEST_F(XTestKeyboardTest, DroppingTheKeyboardReleasesTheKeysItHolds) {
  KeyWindow window;
  auto observer = open_display();
  auto keyboard = new_keyboard();
  ASSERT_TRUE(keyboard->key(Key::Control, Direction::Press));
  ASSERT_TRUE(keyboard->layout_key(U'v', Direction::Press));
  EXPECT_TRUE(any_key_down(observer.get()));
  // Destroying the keyboard must release the held keys in reverse order, v then Control, leaving
  // no key down on the server.
  keyboard.reset();
  const auto events = window.wait_for_events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(!events[2].press && events[2].keysym == XK_v);
  EXPECT_TRUE(!events[3].press && events[3].keysym == XK_Control_L);
  EXPECT_FALSE(any_key_down(observer.get()));
}

TEST_F(XTestKeyboardTest, ReachesTheThirdLevelOfALayout) {
  if (std::system("command -v setxkbmap >/dev/null") != 0) GTEST_SKIP() << "no setxkbmap";
  KeyWindow window;
  // Switches the server to the German layout; the results are captured first and the layout
  // restored to us before any assertion can stop the test.
  ASSERT_EQ(std::system("setxkbmap de"), 0);
  // On the German layout "@" and "{" are AltGr+Q and AltGr+7; "y" and "z" trade places.
  auto keyboard = new_keyboard();
  const bool typed = keyboard->text("@{zy}€").ok();
  const std::string seen = window.wait_for_text("@{zy}€");
  const auto events = window.wait_for_events(1);
  ASSERT_EQ(std::system("setxkbmap us"), 0);
  ASSERT_TRUE(typed);
  EXPECT_EQ(seen, "@{zy}€");
  ASSERT_GE(events.size(), 2u);
  // The first character needs AltGr, so the first event is ISO_Level3_Shift and the next key
  // carries Mod5Mask.
  EXPECT_EQ(events[0].keysym, XK_ISO_Level3_Shift);
  EXPECT_TRUE(events[1].state & Mod5Mask);
}

TEST(XTestKeyboardFactory, FailsWithoutADisplay) {
  // An empty DISPLAY makes the factory fail with a message that mentions the X display.
  testing::ScopedEnv no_display("DISPLAY", "");
  const auto keyboard = make_keyboard()->create();
  ASSERT_FALSE(keyboard);
  EXPECT_THAT(keyboard.error(), ::testing::HasSubstr("X display"));
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_server();
    // A function-local static keeps the variable set for the rest of the process, and one GtkLoop
    // serves the whole suite.
    static testing::ScopedEnv no_accessibility_bus("NO_AT_BRIDGE", "1");
    loop_ = std::make_unique<GtkLoop>();
  }
  static void TearDownTestSuite() { loop_.reset(); }

  static std::unique_ptr<GtkLoop> loop_;
};

std::unique_ptr<GtkLoop> GtkClipboardTest::loop_;

TEST_F(GtkClipboardTest, TextSetFromAnotherThreadIsOfferedToOtherClients) {
  auto clipboard = make_clipboard();
  const std::string first = "Grüße, café 😀";
  // set_text is called from the test thread, not the loop thread, and the text must be readable by
  // xclip once it returns Done; the second write replaces the first.
  EXPECT_EQ(clipboard->set_text(first), platform::ClipboardWrite::Done);
  EXPECT_EQ(read_clipboard(), first);
  EXPECT_EQ(clipboard->set_text("second text"), platform::ClipboardWrite::Done);
  EXPECT_EQ(read_clipboard(), "second text");
}

TEST_F(GtkClipboardTest, TextSetOnTheLoopThreadIsPlacedAtOnce) {
  auto clipboard = make_clipboard();
  auto result = platform::ClipboardWrite::Failed;
  // run() executes the write on the loop's own thread; the ASSERT checks that the run itself
  // happened.
  ASSERT_TRUE(loop_->run([&] { result = clipboard->set_text("from the loop"); }));
  EXPECT_EQ(result, platform::ClipboardWrite::Done);
  EXPECT_EQ(read_clipboard(), "from the loop");
}

// Without GTK's display (GTK never initialised in this process) the write fails instead of
// touching anything. The test thread owns the main context, so the write runs right here.
TEST(GtkClipboardWithoutDisplay, Fails) {
  GMainContext* context = g_main_context_default();
  // Owning the default main context means the clipboard write below runs on this thread instead of
  // being handed to a loop.
  if (!g_main_context_acquire(context)) GTEST_SKIP() << "another thread runs the main loop";
  // When GTK already has a display the write is not attempted, and the test is skipped after the
  // context is released.
  const bool has_display = gdk_display_get_default() != nullptr;
  const auto result =
      has_display ? platform::ClipboardWrite::Done : make_clipboard()->set_text("nowhere to go");
  g_main_context_release(context);
  if (has_display) GTEST_SKIP() << "GTK already has a display in this process";
  EXPECT_EQ(result, platform::ClipboardWrite::Failed);
}

}  // namespace
}  // namespace lirra
