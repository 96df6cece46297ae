// The GTK shell's services against a private Xvfb and a GTK main loop: global shortcuts driven
// by XTest key events, the single-instance socket with a second claim in the same process, and
// the tray and pop-up menus without a tray host (the icon's signals are emitted as the XEmbed
// plug would emit them; the pop-up menu is clicked through XTest).

// GoogleTest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/accelerator.h"
#include "shell/fake/fake_shell.h"
#include "shell/gtk/global_shortcuts.h"
#include "shell/gtk/single_instance.h"
#include "shell/gtk/tray.h"
#include "test_support.h"
#include "x11_clients.h"
#include "xvfb_server.h"

// Fontconfig keeps the configuration it parses the first time GTK lays out text (the menus)
// until the process ends; the leak checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace lirra {
namespace {

using shell::ShortcutState;
using shell::gtk::GlobalShortcuts;
using shell::gtk::SingleInstance;
using testing::GtkLoop;
using testing::kClientPatience;
using testing::open_display;

testing::XvfbServer& x_server() { return testing::shared_xvfb(); }

GtkLoop& gtk_loop() {
  x_server();
  static GtkLoop loop;
  return loop;
}

std::thread::id loop_thread() {
  std::thread::id id;
  EXPECT_TRUE(gtk_loop().run([&] { id = std::this_thread::get_id(); }));
  return id;
}

// Collects what arrives from another thread and lets the test wait for it.
template <class Entry>
class Inbox {
 public:
  void add(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  std::vector<Entry> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kClientPatience, [&] { return entries_.size() >= count; });
    return entries_;
  }
  std::vector<Entry> wait_until(const std::function<bool(const std::vector<Entry>&)>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kClientPatience, [&] { return done(entries_); });
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------------------------
// Global shortcuts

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
    main_thread_ = loop_thread();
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

// ---------------------------------------------------------------------------------------------
// Single instance

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  std::thread::id thread;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { main_thread_ = loop_thread(); }

  // The running copy, claimed and later destroyed on the main loop as the shell does.
  std::unique_ptr<SingleInstance> claim_first() {
    Result<std::unique_ptr<SingleInstance>> claimed = fail("not run");
    EXPECT_TRUE(gtk_loop().run([&] {
      claimed = SingleInstance::claim(identifier_, {"first"}, "/", [this](auto args, auto cwd) {
        launches_.add({std::move(args), std::move(cwd), std::this_thread::get_id()});
      });
    }));
    if (!claimed) ADD_FAILURE() << claimed.error();
    return claimed ? std::move(claimed).value() : nullptr;
  }
  void release(std::unique_ptr<SingleInstance> instance) {
    EXPECT_TRUE(gtk_loop().run([&] { instance.reset(); }));
  }
  Result<std::unique_ptr<SingleInstance>> claim_second(const std::vector<std::string>& args,
                                                       const std::string& cwd) {
    return SingleInstance::claim(identifier_, args, cwd,
                                 [](auto, auto) { ADD_FAILURE() << "the second copy listened"; });
  }

  testing::TempDir runtime_;
  testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::string identifier_ = "com.halvet.lirra.test";
  std::thread::id main_thread_;
  Inbox<Launch> launches_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsAndFolderToTheRunningCopy) {
  auto first = claim_first();
  ASSERT_TRUE(first);
  struct stat info {};
  ASSERT_EQ(::stat(first->socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(first->socket_path().parent_path(), runtime_.path());

  // Arguments are bytes: spaces, an empty one and text that is not UTF-8 arrive as sent.
  const std::vector<std::string> args = {"/usr/bin/halvet-lirra", "--background", "", "two words",
                                         "caf\xc3\xa9 \xff"};
  auto second = claim_second(args, "/home/someone/work dir");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), nullptr) << "handed over";

  const auto got = launches_.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, args);
  EXPECT_EQ(got[0].cwd, "/home/someone/work dir");
  EXPECT_EQ(got[0].thread, main_thread_);

  // Once the running copy has gone, the next launch becomes the running copy.
  const auto path = first->socket_path();
  release(std::move(first));
  EXPECT_FALSE(std::filesystem::exists(path));
  auto next = claim_first();
  EXPECT_TRUE(next);
  release(std::move(next));
}

TEST_F(SingleInstanceTest, SocketLeftByACrashedCopyIsReplaced) {
  const auto path = runtime_.path() / (identifier_ + ".sock");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  ASSERT_TRUE(std::filesystem::exists(path));

  auto first = claim_first();
  ASSERT_TRUE(first);
  auto second = claim_second({"again"}, "/tmp");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), nullptr);
  EXPECT_EQ(launches_.wait_for(1).size(), 1u);
  release(std::move(first));
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderUsesAPrivateFolderUnderTmp) {
  testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", "");
  identifier_ += "." + std::to_string(::getpid());
  auto first = claim_first();
  ASSERT_TRUE(first);
  const auto folder = first->socket_path().parent_path();
  EXPECT_EQ(folder.parent_path(), "/tmp");
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::getuid());

  auto second = claim_second({"x"}, "/");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), nullptr);
  EXPECT_EQ(launches_.wait_for(1).size(), 1u);
  release(std::move(first));
  std::filesystem::remove(folder / (identifier_ + ".lock"));
}

// ---------------------------------------------------------------------------------------------
// Tray and pop-up menus

using shell::Menu;
using shell::MenuItem;
using shell::TrayIconEvent;
using shell::gtk::GtkTray;

Menu tray_menu() {
  return Menu{{{MenuItem::Kind::Normal, "show", "Show Halvet Lirra"},
               {MenuItem::Kind::Check, "overlay", "Status overlay", true},
               {MenuItem::Kind::Separator, "", ""},
               {MenuItem::Kind::Normal, "quit", "Quit"}}};
}

shell::Icon icon_16() {
  shell::Icon icon{16, 16, {}};
  icon.rgba.assign(16 * 16 * 4, 0x80);
  return icon;
}

std::vector<GtkWidget*> menu_items(GtkMenu* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child != nullptr; child = child->next) {
    out.push_back(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk_loop();
    spec_.tooltip = "Halvet Lirra";
    spec_.icon = icon_16();
    spec_.menu = tray_menu();
    spec_.on_icon_event = [this](shell::App&, const TrayIconEvent& event) {
      icon_events_.add(event);
    };
    spec_.on_menu_event = [this](shell::App&, const std::string& id) {
      menu_events_.push_back(id);
    };
  }

  std::shared_ptr<GtkTray> create() {
    Result<std::shared_ptr<shell::TrayIcon>> made = fail("not run");
    EXPECT_TRUE(gtk_loop().run([&] { made = shell::gtk::create_tray(app_, spec_); }));
    if (!made) {
      ADD_FAILURE() << made.error();
      return nullptr;
    }
    return std::dynamic_pointer_cast<GtkTray>(made.value());
  }
  void destroy(std::shared_ptr<GtkTray> tray) {
    EXPECT_TRUE(gtk_loop().run([&] { tray.reset(); }));
  }

  // What the tray's XEmbed plug emits when a button goes down or up over the icon.
  static void emit_button(GtkTray& tray, GdkEventType type, guint button) {
    GdkEvent* event = gdk_event_new(type);
    event->button.button = button;
    gboolean handled = FALSE;
    const char* signal = type == GDK_BUTTON_RELEASE ? "button-release-event" : "button-press-event";
    g_signal_emit_by_name(tray.status_icon(), signal, event, &handled);
    gdk_event_free(event);
  }

  shell::FakeApp app_;
  shell::TraySpec spec_;
  Inbox<TrayIconEvent> icon_events_;
  std::vector<std::string> menu_events_;  // touched on the loop thread only, read after a run
};

TEST_F(TrayTest, WithoutATrayHostTheIconIsBuiltAndItsHandlersAreWired) {
  auto tray = create();
  ASSERT_TRUE(tray);

  ASSERT_TRUE(gtk_loop().run([&] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gchar* tooltip = gtk_status_icon_get_tooltip_text(tray->status_icon());
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_STREQ(tooltip, "Halvet Lirra");
    g_free(tooltip);
    emit_button(*tray, GDK_BUTTON_PRESS, 1);
    emit_button(*tray, GDK_BUTTON_RELEASE, 1);
    emit_button(*tray, GDK_2BUTTON_PRESS, 1);
    emit_button(*tray, GDK_BUTTON_PRESS, 3);
    emit_button(*tray, GDK_BUTTON_RELEASE, 2);
    emit_button(*tray, GDK_BUTTON_PRESS, 8);  // a side button: no event
  }));
  const auto events = icon_events_.wait_for(5);
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  using State = TrayIconEvent::ButtonState;
  const std::vector<std::tuple<Kind, Button, State>> expected = {
      {Kind::Click, Button::Left, State::Down},       {Kind::Click, Button::Left, State::Up},
      {Kind::DoubleClick, Button::Left, State::Down}, {Kind::Click, Button::Right, State::Down},
      {Kind::Click, Button::Middle, State::Up},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::make_tuple(events[i].kind, events[i].button, events[i].state), expected[i]);
  }

  // The menu keeps the order and kinds of the tray spec; choosing an item hands its id over.
  ASSERT_TRUE(gtk_loop().run([&] {
    const auto items = menu_items(tray->menu());
    ASSERT_EQ(items.size(), 4u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Show Halvet Lirra");
    EXPECT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[1]));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[1])));
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[2]));
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[3])), "Quit");
    for (GtkWidget* item : items) gtk_menu_item_activate(GTK_MENU_ITEM(item));
  }));
  EXPECT_THAT(menu_events_, ::testing::ElementsAre("show", "overlay", "quit"));
  destroy(std::move(tray));
}

TEST_F(TrayTest, SetCheckedKeepsTheMarkWithoutReportingAChoice) {
  auto tray = create();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(gtk_loop().run([&] {
    GtkCheckMenuItem* overlay = GTK_CHECK_MENU_ITEM(menu_items(tray->menu())[1]);
    ASSERT_TRUE(tray->set_checked("overlay", false).ok());
    EXPECT_FALSE(gtk_check_menu_item_get_active(overlay));
    ASSERT_TRUE(tray->set_checked("overlay", false).ok());
    EXPECT_FALSE(gtk_check_menu_item_get_active(overlay));
    ASSERT_TRUE(tray->set_checked("overlay", true).ok());
    EXPECT_TRUE(gtk_check_menu_item_get_active(overlay));
    EXPECT_TRUE(menu_events_.empty()) << "setting the mark is no choice";

    // The user's choice toggles the mark once and is reported once; the handler's own
    // set_checked with the new value then changes nothing.
    gtk_menu_item_activate(GTK_MENU_ITEM(overlay));
    EXPECT_FALSE(gtk_check_menu_item_get_active(overlay));
    ASSERT_TRUE(tray->set_checked("overlay", false).ok());
    EXPECT_FALSE(gtk_check_menu_item_get_active(overlay));
    EXPECT_THAT(menu_events_, ::testing::ElementsAre("overlay"));

    EXPECT_FALSE(tray->set_checked("show", true).ok()) << "not a check item";
    EXPECT_FALSE(tray->set_checked("Overlay", true).ok()) << "ids are exact bytes";
  }));
  destroy(std::move(tray));
}

TEST_F(TrayTest, IconIsOptionalButItsPixelsMustMatchItsSize) {
  spec_.icon.reset();
  auto plain = create();
  EXPECT_TRUE(plain);
  destroy(std::move(plain));

  spec_.icon = icon_16();
  spec_.icon->rgba.pop_back();
  Result<std::shared_ptr<shell::TrayIcon>> made = fail("not run");
  ASSERT_TRUE(gtk_loop().run([&] { made = shell::gtk::create_tray(app_, spec_); }));
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error(), ::testing::HasSubstr("16 x 16"));
}

class PopupMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_loop().run([&] {
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_move(GTK_WINDOW(window_), 100, 100);
      gtk_window_set_default_size(GTK_WINDOW(window_), 300, 200);
    }));
  }
  void TearDown() override {
    EXPECT_TRUE(gtk_loop().run([&] { gtk_widget_destroy(window_); }));
  }

  // Runs `check` on the loop until it holds.
  bool eventually(const std::function<bool()>& check) {
    const auto deadline = std::chrono::steady_clock::now() + kClientPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      bool done = false;
      if (!gtk_loop().run([&] { done = check(); })) return false;
      if (done) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  GtkWidget* window_ = nullptr;
  Inbox<std::string> choices_;
};

Menu pill_menu() {
  return Menu{{{MenuItem::Kind::Normal, "overlay_show", "Open Halvet Lirra"},
               {MenuItem::Kind::Separator, "", ""},
               {MenuItem::Kind::Normal, "overlay_quit", "Quit Halvet Lirra"}}};
}

TEST_F(PopupMenuTest, ClickedItemGivesItsIdAndTheMenuIsReleased) {
  Keys pointer;
  ASSERT_TRUE(gtk_loop().run([&] { gtk_widget_show_all(window_); }));
  ASSERT_TRUE(eventually([&] {
    return gtk_widget_get_mapped(window_) && gdk_window_is_viewable(gtk_widget_get_window(window_));
  }));
  XTestFakeMotionEvent(pointer.display(), 0, 150, 150, CurrentTime);
  XSync(pointer.display(), False);

  Result<> shown = fail("not run");
  ASSERT_TRUE(gtk_loop().run([&] {
    shown = shell::gtk::popup_menu(window_, pill_menu(),
                                   [this](const std::string& id) { choices_.add(id); });
  }));
  ASSERT_TRUE(shown.ok()) << shown.error();

  // Where the last item is on the screen, once the menu is up.
  GtkWidget* menu = nullptr;
  int x = 0, y = 0;
  ASSERT_TRUE(eventually([&] {
    GList* menus = gtk_menu_get_for_attach_widget(window_);
    if (menus == nullptr) return false;
    menu = GTK_WIDGET(menus->data);
    const auto items = menu_items(GTK_MENU(menu));
    GtkWidget* quit = items.back();
    if (!gtk_widget_get_mapped(quit)) return false;
    GtkAllocation box;
    gtk_widget_get_allocation(quit, &box);
    gdk_window_get_origin(gtk_widget_get_window(quit), &x, &y);
    x += box.x + box.width / 2;
    y += box.y + box.height / 2;
    return true;
  }));
  XTestFakeMotionEvent(pointer.display(), 0, x, y, CurrentTime);
  XSync(pointer.display(), False);
  // GTK activates a menu item on the release that follows a press over it.
  XTestFakeButtonEvent(pointer.display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(pointer.display(), 1, False, CurrentTime);
  XSync(pointer.display(), False);

  EXPECT_THAT(choices_.wait_for(1), ::testing::ElementsAre("overlay_quit"));
  EXPECT_TRUE(eventually([&] { return gtk_menu_get_for_attach_widget(window_) == nullptr; }))
      << "the menu is released once it has closed";
}

TEST_F(PopupMenuTest, AWindowThatIsNotShownHasNoMenu) {
  Result<> shown;
  ASSERT_TRUE(gtk_loop().run([&] {
    gtk_widget_realize(window_);  // created, as the program's windows are, but not shown
    shown = shell::gtk::popup_menu(window_, pill_menu(), [](const std::string&) {});
  }));
  EXPECT_FALSE(shown.ok());
}

}  // namespace
}  // namespace lirra
