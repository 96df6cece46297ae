// The GTK shell's global shortcuts against a private Xvfb and a GTK main loop, driven by XTest
// key events as a user presses keys.

// GoogleTest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "inbox.h"
#include "shell/accelerator.h"
#include "shell/gtk/global_shortcuts.h"
#include "test_support.h"
#include "x11_clients.h"
#include "xvfb_server.h"

namespace lirra {
namespace {

using shell::ShortcutState;
using shell::gtk::GlobalShortcuts;
using testing::GtkLoop;
using testing::Inbox;
using testing::open_display;

testing::XvfbServer& x_server() { return testing::shared_xvfb(); }
GtkLoop& gtk_loop() { return testing::shared_gtk_loop(); }

struct Delivery {
  std::string text;
  ShortcutState state;
  std::thread::id thread;
};

std::vector<std::string> pressed(const std::vector<Delivery>& deliveries) {
  std::vector<std::string> out;
  for (const auto& delivery : deliveries) {
    if (delivery.state == ShortcutState::Pressed) out.push_back(delivery.text);
  }
  return out;
}

std::size_t count_of(const std::vector<Delivery>& deliveries, ShortcutState state) {
  return static_cast<std::size_t>(std::count_if(deliveries.begin(), deliveries.end(),
                                                [&](const auto& d) { return d.state == state; }));
}

// A keyboard for the test on a connection of its own, pressing keys as a user would.
class Keys {
 public:
  Keys() : display_((x_server(), open_display())) {}
  void press(KeySym sym) { send(sym, True); }
  void release(KeySym sym) { send(sym, False); }
  void tap(KeySym sym) {
    press(sym);
    release(sym);
  }
  void set_numlock(bool on) {
    const unsigned mask = XkbKeysymToModifiers(display_.get(), XK_Num_Lock);
    ASSERT_NE(mask, 0u) << "no modifier carries NumLock";
    XkbLockModifiers(display_.get(), XkbUseCoreKbd, mask, on ? mask : 0);
    XSync(display_.get(), False);
  }
  Display* display() { return display_.get(); }

 private:
  void send(KeySym sym, Bool press) {
    const KeyCode code = XKeysymToKeycode(display_.get(), sym);
    ASSERT_NE(code, 0) << "no key for keysym " << sym;
    XTestFakeKeyEvent(display_.get(), code, press, CurrentTime);
    XSync(display_.get(), False);
  }
  testing::DisplayPtr display_;
};

// Auto-repeat after 20 ms, every 10 ms, while it lives; then the server's rate again.
class FastAutoRepeat {
 public:
  explicit FastAutoRepeat(Display* display) : display_(display) {
    XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay_, &interval_);
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 20, 10);
    XSync(display_, False);
  }
  ~FastAutoRepeat() {
    XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay_, interval_);
    XSync(display_, False);
  }
  FastAutoRepeat(const FastAutoRepeat&) = delete;
  FastAutoRepeat& operator=(const FastAutoRepeat&) = delete;

 private:
  Display* display_;
  unsigned delay_ = 660;
  unsigned interval_ = 40;
};

// No auto-repeat while it lives, so a held key sends one press only.
class NoAutoRepeat {
 public:
  explicit NoAutoRepeat(Display* display) : display_(display) {
    XAutoRepeatOff(display_);
    XSync(display_, False);
  }
  ~NoAutoRepeat() {
    XAutoRepeatOn(display_);
    XSync(display_, False);
  }
  NoAutoRepeat(const NoAutoRepeat&) = delete;
  NoAutoRepeat& operator=(const NoAutoRepeat&) = delete;

 private:
  Display* display_;
};

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_thread_ = gtk_loop().thread_id();
    ASSERT_TRUE(gtk_loop().run([&] {
      shortcuts_ =
          std::make_unique<GlobalShortcuts>([this](const std::string& text, ShortcutState state) {
            inbox_.add({text, state, std::this_thread::get_id()});
            if (state == ShortcutState::Released) {
              std::this_thread::sleep_for(std::chrono::milliseconds(release_work_ms_.load()));
            }
          });
    }));
  }
  void TearDown() override {
    EXPECT_TRUE(gtk_loop().run([&] { shortcuts_.reset(); }));
  }

  Result<> register_shortcut(const std::string& text) {
    auto accelerator = shell::parse_accelerator(text);
    if (!accelerator) return Failure{accelerator.error()};
    Result<> result;
    EXPECT_TRUE(
        gtk_loop().run([&] { result = shortcuts_->register_shortcut(accelerator.value()); }));
    return result;
  }
  void unregister_all() {
    Result<> result;
    ASSERT_TRUE(gtk_loop().run([&] { result = shortcuts_->unregister_all(); }));
    ASSERT_TRUE(result.ok()) << result.error();
  }

  std::thread::id main_thread_;
  std::atomic<int> release_work_ms_{0};  // how long the release handler takes
  Inbox<Delivery> inbox_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  Keys keys_;
};

TEST_F(GlobalShortcutsTest, PressArrivesOnTheMainLoopAndReleaseFromAnotherThread) {
  ASSERT_TRUE(register_shortcut("F4").ok());

  keys_.press(XK_F4);
  auto got = inbox_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "F4");
  EXPECT_EQ(got[0].state, ShortcutState::Pressed);
  EXPECT_EQ(got[0].thread, main_thread_);

  keys_.release(XK_F4);
  got = inbox_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, "F4");
  EXPECT_EQ(got[1].state, ShortcutState::Released);
  EXPECT_NE(got[1].thread, main_thread_);
  EXPECT_NE(got[1].thread, std::this_thread::get_id());
}

TEST_F(GlobalShortcutsTest, FiresWithNumLockOnAndOnlyWithItsOwnModifiers) {
  ASSERT_TRUE(register_shortcut("F4").ok());
  ASSERT_TRUE(register_shortcut("ctrl+shift+k").ok());
  keys_.set_numlock(true);

  keys_.tap(XK_F4);
  inbox_.wait_for(2);
  keys_.tap(XK_k);  // K without its modifiers is not the shortcut
  keys_.press(XK_Control_L);
  keys_.press(XK_Shift_L);
  keys_.tap(XK_k);
  keys_.release(XK_Shift_L);
  keys_.release(XK_Control_L);
  const auto got = inbox_.wait_for(4);
  keys_.set_numlock(false);

  EXPECT_THAT(pressed(got), ::testing::ElementsAre("F4", "ctrl+shift+k"));
  EXPECT_EQ(count_of(got, ShortcutState::Released), 2u);
}

TEST_F(GlobalShortcutsTest, HeldKeyWithAutoRepeatIsPressedOnce) {
  ASSERT_TRUE(register_shortcut("F4").ok());
  ASSERT_TRUE(register_shortcut("F6").ok());
  // The server repeats a held key: presses, each after a release unless a client asked for
  // detectable auto-repeat. A short delay makes a brief hold repeat many times.
  const FastAutoRepeat fast(keys_.display());

  keys_.press(XK_F4);
  inbox_.wait_for(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // held, not waiting for anything
  // F6 comes after the repeats on the same server, so once it has arrived they have too.
  keys_.press(XK_F6);
  inbox_.wait_until([](const auto& got) { return pressed(got).size() >= 2; });
  keys_.release(XK_F6);
  keys_.release(XK_F4);
  const auto got =
      inbox_.wait_until([](const auto& d) { return count_of(d, ShortcutState::Released) >= 2; });

  EXPECT_THAT(pressed(got), ::testing::ElementsAre("F4", "F6"));
  EXPECT_EQ(count_of(got, ShortcutState::Released), 2u);
}

TEST_F(GlobalShortcutsTest, APressWhileTheReleaseIsStillHandledComesAfterIt) {
  release_work_ms_ = 400;
  ASSERT_TRUE(register_shortcut("F4").ok());
  const NoAutoRepeat one_press(keys_.display());

  keys_.tap(XK_F4);
  inbox_.wait_for(2);  // the release handler is at work now
  keys_.press(XK_F4);
  const auto pressed_again = inbox_.wait_for(3);
  ASSERT_EQ(pressed_again.size(), 3u);
  EXPECT_EQ(pressed_again[2].state, ShortcutState::Pressed);
  EXPECT_EQ(pressed_again[2].thread, main_thread_);
  keys_.release(XK_F4);
  const auto got = inbox_.wait_for(4);

  std::vector<ShortcutState> states;
  for (const auto& delivery : got) states.push_back(delivery.state);
  EXPECT_THAT(states, ::testing::ElementsAre(ShortcutState::Pressed, ShortcutState::Released,
                                             ShortcutState::Pressed, ShortcutState::Released));
}

// X reports the release itself, so a second tap that comes before the first release was
// polled is a press of its own, not taken for the first one's auto-repeat.
TEST_F(GlobalShortcutsTest, TwoQuickTapsAreTwoPressesAndTwoReleasesInOrder) {
  ASSERT_TRUE(register_shortcut("F4").ok());
  const NoAutoRepeat one_press(keys_.display());

  keys_.tap(XK_F4);
  keys_.tap(XK_F4);
  const auto got = inbox_.wait_for(4);

  std::vector<ShortcutState> states;
  for (const auto& delivery : got) states.push_back(delivery.state);
  EXPECT_THAT(states, ::testing::ElementsAre(ShortcutState::Pressed, ShortcutState::Released,
                                             ShortcutState::Pressed, ShortcutState::Released));
  EXPECT_THAT(pressed(got), ::testing::ElementsAre("F4", "F4"));
}

TEST_F(GlobalShortcutsTest, NothingArrivesAfterUnregisterAll) {
  ASSERT_TRUE(register_shortcut("F4").ok());
  ASSERT_TRUE(register_shortcut("Alt+F5").ok());
  unregister_all();
  ASSERT_TRUE(register_shortcut("F6").ok());  // a marker: what comes before it has been seen

  keys_.tap(XK_F4);
  keys_.press(XK_Alt_L);
  keys_.tap(XK_F5);
  keys_.release(XK_Alt_L);
  keys_.tap(XK_F6);
  const auto got = inbox_.wait_for(2);

  EXPECT_THAT(pressed(got), ::testing::ElementsAre("F6"));
}

TEST_F(GlobalShortcutsTest, KeyHeldByAnotherProgramFailsAndLeavesNoPartialGrab) {
  testing::KeyWindow window;  // has the focus: it sees the keys that nobody grabs
  auto other = open_display();
  const ::Window root = DefaultRootWindow(other.get());
  const KeyCode f7 = XKeysymToKeycode(other.get(), XK_F7);
  XGrabKey(other.get(), f7, 0, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other.get(), False);

  const auto refused = register_shortcut("F7");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("F7"));
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("another program"));

  // The other program holds F7 alone; the NumLock and CapsLock variants were free and must be
  // free again, so F7 with NumLock on reaches the focused window.
  keys_.set_numlock(true);
  keys_.tap(XK_F7);
  const auto seen = window.wait_for_events(2);
  keys_.set_numlock(false);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].keysym, static_cast<KeySym>(XK_F7));

  XUngrabKey(other.get(), f7, 0, root);
  XSync(other.get(), False);
  EXPECT_TRUE(register_shortcut("F7").ok());
}

}  // namespace
}  // namespace lirra
