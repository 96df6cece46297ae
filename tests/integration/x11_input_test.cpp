// The keyboard and clipboard adapters against a private Xvfb, checked through real X clients: a
// window of the test that has the input focus and translates its key events like any application
// (Xutf8LookupString), and xclip reading the clipboard.

// GoogleTest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/adapters.h"
#include "test_support.h"
#include "xvfb_server.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
using platform::Direction;
using platform::Key;
using platform::linux_adapters::make_clipboard;
using platform::linux_adapters::make_keyboard;

constexpr auto kPatience = 20s;

// One server for the whole process: GTK keeps its display connection until the process ends.
testing::XvfbServer& x_server() {
  static testing::XvfbServer server;
  return server;
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display() {
  DisplayPtr display(XOpenDisplay(x_server().display().c_str()));
  if (!display) throw std::runtime_error("cannot connect to " + x_server().display());
  return display;
}

struct KeyRecord {
  bool press = false;
  KeySym keysym = NoSymbol;  // unshifted, as the key's first keysym
  unsigned state = 0;        // modifiers at the event
  std::string text;          // what the press types: the characters, "<Enter>", "<Tab>"
};

// A focused window that records its key events as an application sees them. Its own thread
// reads the events while the keyboard types, as a real client would.
class KeyWindow {
 public:
  KeyWindow() : display_(open_display()) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
    XSelectInput(d, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    im_ = XOpenIM(d, nullptr, nullptr, nullptr);
    if (im_ == nullptr) throw std::runtime_error("XOpenIM failed");
    ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                    window_, XNFocusWindow, window_, nullptr);
    if (ic_ == nullptr) throw std::runtime_error("XCreateIC failed");
    XMapWindow(d, window_);
    XEvent event;
    do {
      XWindowEvent(d, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    load_keymap();
    XSync(d, False);
    reader_ = std::thread([this] { read_events(); });
  }

  ~KeyWindow() {
    stop_ = true;
    reader_.join();
    XDestroyIC(ic_);
    XCloseIM(im_);
    XDestroyWindow(display_.get(), window_);
  }

  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;

  // Waits until the typed text is `expected` or no longer a beginning of it; returns the text.
  std::string wait_for_text(const std::string& expected) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience,
                      [&] { return typed_ == expected || !expected.starts_with(typed_); });
    return typed_;
  }

  std::vector<KeyRecord> wait_for_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return records_.size() >= count; });
    return records_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    typed_.clear();
    records_.clear();
  }

 private:
  // Toolkits load the keyboard map when they start. Xlib loads it at the first key lookup, and a
  // window whose first key event raced a keymap change would read a stale map.
  void load_keymap() {
    XKeyEvent probe{};
    probe.type = KeyPress;
    probe.display = display_.get();
    probe.window = window_;
    probe.keycode = XKeysymToKeycode(display_.get(), XK_a);
    char buffer[8];
    KeySym sym = NoSymbol;
    XLookupString(&probe, buffer, sizeof buffer, &sym, nullptr);
  }

  void read_events() {
    Display* d = display_.get();
    while (!stop_) {
      pollfd waiter{ConnectionNumber(d), POLLIN, 0};
      ::poll(&waiter, 1, 20);
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (XFilterEvent(&event, None)) continue;
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (event.type == KeyPress || event.type == KeyRelease) record(event.xkey);
      }
    }
  }

  void record(XKeyEvent& event) {
    KeyRecord entry{event.type == KeyPress, XLookupKeysym(&event, 0), event.state, {}};
    if (entry.press) {
      char buffer[64];
      KeySym sym = NoSymbol;
      Status status = 0;
      const int length = Xutf8LookupString(ic_, &event, buffer, sizeof buffer, &sym, &status);
      if (sym == XK_Return) {
        entry.text = "<Enter>";
      } else if (sym == XK_Tab) {
        entry.text = "<Tab>";
      } else if (status == XLookupChars || status == XLookupBoth) {
        entry.text.assign(buffer, static_cast<std::size_t>(length));
      }
    }
    std::lock_guard lock(mutex_);
    typed_ += entry.text;
    records_.push_back(std::move(entry));
    changed_.notify_all();
  }

  DisplayPtr display_;
  Window window_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string typed_;
  std::vector<KeyRecord> records_;
};

// The keysyms of every key code, to see that the keyboard leaves the mapping as it found it.
std::vector<std::vector<KeySym>> keymap_snapshot(Display* display) {
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  const int count = max_code - min_code + 1;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), count, &per_code);
  std::vector<std::vector<KeySym>> keys;
  for (int key = 0; key < count; ++key)
    keys.emplace_back(syms + key * per_code, syms + (key + 1) * per_code);
  XFree(syms);
  return keys;
}

int empty_key_codes(Display* display) {
  const auto keys = keymap_snapshot(display);
  return static_cast<int>(std::count_if(keys.begin(), keys.end(), [](const auto& syms) {
    return std::all_of(syms.begin(), syms.end(), [](KeySym sym) { return sym == NoSymbol; });
  }));
}

bool any_key_down(Display* display) {
  char keys[32];
  XQueryKeymap(display, keys);
  for (const char byte : keys) {
    if (byte != 0) return true;
  }
  return false;
}

class XTestKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override { x_server(); }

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
    window.clear();
    auto keyboard = new_keyboard();
    ASSERT_TRUE(keyboard->text(c.text)) << "typing failed";
    // A marker after each case shows that nothing else arrives after the expected text.
    ASSERT_TRUE(keyboard->text("|"));
    EXPECT_EQ(window.wait_for_text(c.seen + "|"), c.seen + "|");
  }
  EXPECT_EQ(keymap_snapshot(observer.get()), keymap_before);
}

TEST_F(XTestKeyboardTest, TypesMoreForeignCharactersThanThereAreFreeKeyCodes) {
  KeyWindow window;
  auto observer = open_display();
  const auto keymap_before = keymap_snapshot(observer.get());
  std::string text;
  const int count = 2 * empty_key_codes(observer.get()) + 3;
  for (int i = 0; i < count; ++i) {
    const char32_t c = U'\u4e00' + static_cast<char32_t>(i);  // three UTF-8 bytes each
    text += static_cast<char>(0xe0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (c & 0x3f));
    if (i % 7 == 0) text += "x";  // layout keys in between
  }
  ASSERT_TRUE(new_keyboard()->text(text));
  EXPECT_EQ(window.wait_for_text(text), text);
  EXPECT_EQ(keymap_snapshot(observer.get()), keymap_before);
}

TEST_F(XTestKeyboardTest, CapsLockDoesNotChangeTheTypedCharacters) {
  KeyWindow window;
  auto observer = open_display();
  XkbLockModifiers(observer.get(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(observer.get(), False);
  ASSERT_TRUE(new_keyboard()->text("aB1!zé"));
  EXPECT_EQ(window.wait_for_text("aB1!zé"), "aB1!zé");
  XkbStateRec state{};
  XkbGetState(observer.get(), XkbUseCoreKbd, &state);
  EXPECT_TRUE(state.locked_mods & LockMask) << "Caps Lock is on again afterwards";
  XkbLockModifiers(observer.get(), XkbUseCoreKbd, LockMask, 0);
  XSync(observer.get(), False);
}

TEST_F(XTestKeyboardTest, TextWithNulIsRefusedWhole) {
  KeyWindow window;
  auto keyboard = new_keyboard();
  using namespace std::string_literals;
  const auto result = keyboard->text("ab\0cd"s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "you tried to simulate invalid input: (the text contained a null byte)");
  ASSERT_TRUE(keyboard->text("|"));
  EXPECT_EQ(window.wait_for_text("|"), "|");
}

TEST_F(XTestKeyboardTest, ControlWithTheLayoutsVKeyIsAPasteChord) {
  KeyWindow window;
  auto keyboard = new_keyboard();
  ASSERT_TRUE(keyboard->key(Key::Control, Direction::Press));
  ASSERT_TRUE(keyboard->layout_key(U'v', Direction::Click));
  ASSERT_TRUE(keyboard->key(Key::Control, Direction::Release));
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
  EXPECT_EQ(events[0].keysym, XK_ISO_Level3_Shift);
  EXPECT_TRUE(events[1].state & Mod5Mask);
}

TEST(XTestKeyboardFactory, FailsWithoutADisplay) {
  testing::ScopedEnv no_display("DISPLAY", "");
  const auto keyboard = make_keyboard()->create();
  ASSERT_FALSE(keyboard);
  EXPECT_THAT(keyboard.error(), ::testing::HasSubstr("X display"));
}

// A GTK main loop on a thread of its own, the way the shell runs it on the main thread.
class GtkLoop {
 public:
  GtkLoop() {
    std::promise<bool> started;
    auto running = started.get_future();
    thread_ = std::thread([&started] {
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value(false);
        return;
      }
      g_idle_add_once(
          [](gpointer promise) { static_cast<std::promise<bool>*>(promise)->set_value(true); },
          &started);
      gtk_main();
    });
    if (!running.get()) {
      thread_.join();
      throw std::runtime_error("GTK could not open the display");
    }
  }
  ~GtkLoop() {
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    thread_.join();
  }
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;

  // Runs `work` on the loop's thread; false when it has not finished within the patience.
  bool run(std::function<void()> work) {
    using Task = std::packaged_task<void()>;
    auto task = std::make_unique<Task>(std::move(work));
    auto done = task->get_future();
    // The source owns the task, so a loop that never gets to it leaves nothing dangling.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Task*>(data))();
          return G_SOURCE_REMOVE;
        },
        task.release(), [](gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)); });
    return done.wait_for(kPatience) == std::future_status::ready;
  }

 private:
  std::thread thread_;
};

std::string read_clipboard() {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      ::popen("timeout 20 xclip -o -selection clipboard", "r"), ::pclose);
  if (!pipe) return "<popen failed>";
  std::string out;
  char buffer[256];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
    out.append(buffer, got);
  }
  return out;
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_server();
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
  EXPECT_EQ(clipboard->set_text(first), platform::ClipboardWrite::Done);
  EXPECT_EQ(read_clipboard(), first);
  EXPECT_EQ(clipboard->set_text("second text"), platform::ClipboardWrite::Done);
  EXPECT_EQ(read_clipboard(), "second text");
}

TEST_F(GtkClipboardTest, TextSetOnTheLoopThreadIsPlacedAtOnce) {
  auto clipboard = make_clipboard();
  auto result = platform::ClipboardWrite::Failed;
  ASSERT_TRUE(loop_->run([&] { result = clipboard->set_text("from the loop"); }));
  EXPECT_EQ(result, platform::ClipboardWrite::Done);
  EXPECT_EQ(read_clipboard(), "from the loop");
}

// Without GTK's display (GTK never initialised in this process) the write fails instead of
// touching anything. The test thread owns the main context, so the write runs right here.
TEST(GtkClipboardWithoutDisplay, Fails) {
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) GTEST_SKIP() << "another thread runs the main loop";
  const bool has_display = gdk_display_get_default() != nullptr;
  const auto result =
      has_display ? platform::ClipboardWrite::Done : make_clipboard()->set_text("nowhere to go");
  g_main_context_release(context);
  if (has_display) GTEST_SKIP() << "GTK already has a display in this process";
  EXPECT_EQ(result, platform::ClipboardWrite::Failed);
}

}  // namespace
}  // namespace lirra
