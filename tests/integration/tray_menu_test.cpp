// The GTK shell's tray and pop-up menus against a private Xvfb and a GTK main loop, without a
// tray host: the icon's signals are emitted as the XEmbed plug would emit them, and the pop-up
// menu is clicked through XTest.

// GoogleTest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "inbox.h"
#include "shell/fake/fake_shell.h"
#include "shell/gtk/tray.h"
#include "test_support.h"
#include "x11_clients.h"

namespace lirra {
namespace {

using testing::GtkLoop;
using testing::Inbox;
using testing::kClientPatience;

GtkLoop& gtk_loop() { return testing::shared_gtk_loop(); }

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
  const auto pointer = testing::open_display();
  ASSERT_TRUE(gtk_loop().run([&] { gtk_widget_show_all(window_); }));
  ASSERT_TRUE(eventually([&] {
    return gtk_widget_get_mapped(window_) && gdk_window_is_viewable(gtk_widget_get_window(window_));
  }));
  XTestFakeMotionEvent(pointer.get(), 0, 150, 150, CurrentTime);
  XSync(pointer.get(), False);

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
  XTestFakeMotionEvent(pointer.get(), 0, x, y, CurrentTime);
  XSync(pointer.get(), False);
  // GTK activates a menu item on the release that follows a press over it.
  XTestFakeButtonEvent(pointer.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(pointer.get(), 1, False, CurrentTime);
  XSync(pointer.get(), False);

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
