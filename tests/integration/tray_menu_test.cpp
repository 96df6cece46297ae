// The GTK shell's tray and pop-up menus against a private Xvfb, a private session bus and a GTK
// main loop, without a panel: the XEmbed icon's signals are emitted as its plug would emit them,
// the StatusNotifierItem is read and clicked over the bus as a panel does, with a stand-in
// watcher whose answers the test chooses, and the pop-up menu is clicked through XTest.

// GoogleTest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "inbox.h"
#include "session_bus.h"
#include "shell/fake/fake_shell.h"
#include "shell/gtk/activation.h"
#include "shell/gtk/tray.h"
#include "test_support.h"
#include "tray_peer.h"
#include "x11_clients.h"

namespace lirra {
namespace {

using testing::GtkLoop;
using testing::Inbox;
using testing::kClientPatience;

GtkLoop& gtk_loop() { return testing::shared_gtk_loop(); }

// One session bus for the whole program, made before anything opens GLib's connection to the
// session bus: the menu's library exports there, and GLib opens that connection once.
testing::SessionBus& session_bus() {
  // GTK would start the accessibility bus on it otherwise.
  static testing::ScopedEnv no_accessibility("NO_AT_BRIDGE", "1");
  static testing::SessionBus bus;
  return bus;
}

GDBusConnection* item_bus() {
  session_bus();
  static GDBusConnection* const bus = [] {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The bus ends before the process does; that is no reason to end it early.
    if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
  }();
  return bus;
}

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
    ASSERT_NE(item_bus(), nullptr);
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

  std::shared_ptr<GtkTray> create(shell::gtk::TrayOptions options = {}) {
    Result<std::shared_ptr<shell::TrayIcon>> made = fail("not run");
    EXPECT_TRUE(gtk_loop().run([&] { made = shell::gtk::create_tray(app_, spec_, options); }));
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

// A picture whose every pixel differs, so that a pixel out of place in a scaled copy shows.
shell::Icon gradient_icon_16() {
  shell::Icon icon{16, 16, {}};
  for (std::uint8_t y = 0; y < 16; ++y) {
    for (std::uint8_t x = 0; x < 16; ++x) {
      icon.rgba.insert(icon.rgba.end(),
                       {static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 16), 0x40,
                        static_cast<std::uint8_t>(0x80 + x)});
    }
  }
  return icon;
}

class StatusNotifierTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    spec_.icon = gradient_icon_16();
    spec_.on_icon_event = [this](shell::App&, const TrayIconEvent& event) {
      const auto* activation = shell::gtk::current_activation();
      activations_.add(activation == nullptr ? "<none>" : activation->token);
      icon_events_.add(event);
    };
  }

  shell::gtk::TrayOptions options() const {
    shell::gtk::TrayOptions out;
    out.application_id = "com.halvet.lirra";
    out.bus = item_bus();
    out.watcher_patience = std::chrono::milliseconds(1500);
    return out;
  }

  // Whether the XEmbed icon is the tray's way now.
  bool shows_xembed_icon(GtkTray& tray) {
    bool shown = false;
    EXPECT_TRUE(gtk_loop().run([&] { shown = tray.status_icon() != nullptr; }));
    return shown;
  }
  bool hosted(GtkTray& tray) {
    bool now = false;
    EXPECT_TRUE(gtk_loop().run([&] { now = tray.status_notifier_hosted(); }));
    return now;
  }
  // The watcher has the item and the XEmbed icon is gone.
  bool settles_hosted(GtkTray& tray) {
    return testing::eventually([&] { return hosted(tray) && !shows_xembed_icon(tray); });
  }
  bool settles_in_xembed(GtkTray& tray) {
    return testing::eventually([&] { return !hosted(tray) && shows_xembed_icon(tray); });
  }

  testing::TrayPeer panel_{session_bus().address()};
  Inbox<std::string> activations_;
};

TEST_F(StatusNotifierTest, APanelReadsTheItemAndItsMenuAsTheTraySpecHasThem) {
  testing::StandInWatcher watcher(session_bus().address());
  auto tray = create(options());
  ASSERT_TRUE(tray);
  const std::string name = tray->status_notifier_name();
  EXPECT_EQ(name, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
  EXPECT_FALSE(shows_xembed_icon(*tray)) << "with a watcher there, no XEmbed icon flashes";
  ASSERT_TRUE(settles_hosted(*tray));
  EXPECT_THAT(watcher.registrations(), ::testing::ElementsAre(name));

  EXPECT_EQ(panel_.item_string(name, "Category"), "ApplicationStatus");
  EXPECT_EQ(panel_.item_string(name, "Id"), "com.halvet.lirra");
  EXPECT_EQ(panel_.item_string(name, "Title"), "Halvet Lirra");
  EXPECT_EQ(panel_.item_string(name, "Status"), "Active");
  EXPECT_EQ(panel_.item_string(name, "IconName"), "") << "not installed: hosts draw the pixmaps";
  EXPECT_EQ(panel_.item_text(name, "ItemIsMenu"), "false");
  EXPECT_EQ(panel_.item_text(name, "Menu"), "objectpath '/MenuBar'");
  EXPECT_EQ(panel_.item_text(name, "ToolTip"), "('', @a(iiay) [], 'Halvet Lirra', '')");

  // Each picture is the icon enlarged by a whole factor, ARGB with alpha first.
  const auto pixmaps = panel_.pixmaps(name);
  ASSERT_EQ(pixmaps.size(), 4u);
  const shell::Icon& icon = *spec_.icon;
  for (std::size_t i = 0; i < pixmaps.size(); ++i) {
    const int factor = static_cast<int>(i) + 1;
    const auto& pixmap = pixmaps[i];
    SCOPED_TRACE(factor);
    ASSERT_EQ(pixmap.width, 16 * factor);
    ASSERT_EQ(pixmap.height, 16 * factor);
    ASSERT_EQ(pixmap.argb.size(), static_cast<std::size_t>(pixmap.width * pixmap.height * 4));
    int misplaced = 0;
    for (int y = 0; y < pixmap.height; ++y) {
      for (int x = 0; x < pixmap.width; ++x) {
        const std::uint8_t* seen = &pixmap.argb[static_cast<std::size_t>(y * pixmap.width + x) * 4];
        const std::uint8_t* wanted =
            &icon.rgba[static_cast<std::size_t>((y / factor) * 16 + x / factor) * 4];
        if (seen[0] != wanted[3] || seen[1] != wanted[0] || seen[2] != wanted[1] ||
            seen[3] != wanted[2]) {
          ++misplaced;
        }
      }
    }
    EXPECT_EQ(misplaced, 0);
  }

  // The menu: the four items in order, the check item marked, no shortcut anywhere.
  const auto menu = panel_.menu(name);
  ASSERT_EQ(menu.size(), 4u);
  const std::vector<std::tuple<std::string, std::string, std::string, int>> expected = {
      {"standard", "Show Halvet Lirra", "", -1},
      {"standard", "Status overlay", "checkmark", 1},
      {"separator", "", "", -1},
      {"standard", "Quit", "", -1},
  };
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(
        std::make_tuple(menu[i].type, menu[i].label, menu[i].toggle_type, menu[i].toggle_state),
        expected[i]);
    EXPECT_TRUE(menu[i].enabled);
    EXPECT_FALSE(menu[i].has_shortcut);
  }
  destroy(std::move(tray));
}

TEST_F(StatusNotifierTest, AnInstalledIconGoesByItsNameSoThatHostsDrawItInTheirOwnSize) {
  testing::StandInWatcher watcher(session_bus().address());
  const testing::TempDir icons;
  ASSERT_TRUE(gtk_loop().run([&] {
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    gdk_pixbuf_fill(picture, 0xf5821fff);
    // Where an installation puts it.
    const auto folder = icons.path() / "hicolor" / "32x32" / "apps";
    std::filesystem::create_directories(folder);
    const auto file = folder / "com.halvet.lirra.png";
    EXPECT_TRUE(gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr));
    g_object_unref(picture);
    gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), icons.path().c_str());
  }));
  auto tray = create(options());
  ASSERT_TRUE(tray);
  ASSERT_TRUE(settles_hosted(*tray));
  EXPECT_EQ(panel_.item_string(tray->status_notifier_name(), "IconName"), "com.halvet.lirra");
  EXPECT_EQ(panel_.pixmaps(tray->status_notifier_name()).size(), 4u) << "and the pictures";
  destroy(std::move(tray));
  ASSERT_TRUE(gtk_loop().run([&] {
    // The theme forgets the folder again.
    gtk_icon_theme_set_search_path(gtk_icon_theme_get_default(), nullptr, 0);
  }));
}

TEST_F(StatusNotifierTest, APanelsClicksReachTheHandlersAsTheIconsOwnEventsWould) {
  testing::StandInWatcher watcher(session_bus().address());
  auto tray = create(options());
  ASSERT_TRUE(tray);
  ASSERT_TRUE(settles_hosted(*tray));
  const std::string name = tray->status_notifier_name();

  // A middle click and a scroll do nothing; a left click is the left button's release, with the
  // activation token the host handed over just before it and with none after.
  EXPECT_TRUE(panel_.call_item(name, "SecondaryActivate", g_variant_new("(ii)", 5, 5)));
  EXPECT_TRUE(panel_.call_item(name, "Scroll", g_variant_new("(is)", 120, "vertical")));
  EXPECT_TRUE(panel_.call_item(name, "ProvideXdgActivationToken", g_variant_new("(s)", "tok-1")));
  EXPECT_TRUE(panel_.call_item(name, "Activate", g_variant_new("(ii)", 5, 5)));
  EXPECT_TRUE(panel_.call_item(name, "Activate", g_variant_new("(ii)", 5, 5)));
  const auto events = icon_events_.wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.kind, TrayIconEvent::Kind::Click);
    EXPECT_EQ(event.button, TrayIconEvent::Button::Left);
    EXPECT_EQ(event.state, TrayIconEvent::ButtonState::Up);
  }
  EXPECT_THAT(activations_.wait_for(2), ::testing::ElementsAre("tok-1", ""));

  // A choice in the host's menu hands the item's id over.
  const auto menu = panel_.menu(name);
  ASSERT_EQ(menu.size(), 4u);
  for (const std::size_t i : {0u, 1u, 3u}) EXPECT_TRUE(panel_.click_menu_item(name, menu[i].id));
  EXPECT_TRUE(testing::eventually([&] {
    std::size_t seen = 0;
    EXPECT_TRUE(gtk_loop().run([&] { seen = menu_events_.size(); }));
    return seen == 3;
  }));
  ASSERT_TRUE(gtk_loop().run(
      [&] { EXPECT_THAT(menu_events_, ::testing::ElementsAre("show", "overlay", "quit")); }));

  // The check mark goes to the host, which is told of the change.
  Inbox<std::string> updates;
  const guint subscription = g_dbus_connection_signal_subscribe(
      panel_.connection(), nullptr, "com.canonical.dbusmenu", "ItemsPropertiesUpdated", "/MenuBar",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer inbox) {
        gchar* text = g_variant_print(parameters, FALSE);
        static_cast<Inbox<std::string>*>(inbox)->add(text);
        g_free(text);
      },
      &updates, nullptr);
  // The subscription's match rule reaches the bus without an answer, and the item's signal comes
  // over another connection: it could pass the rule by. The bus answers a later call of this
  // connection only after it has applied the rule.
  if (GVariant* id = g_dbus_connection_call_sync(panel_.connection(), "org.freedesktop.DBus",
                                                 "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                 "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 -1, nullptr, nullptr)) {
    g_variant_unref(id);
  }
  ASSERT_TRUE(gtk_loop().run([&] { ASSERT_TRUE(tray->set_checked("overlay", false).ok()); }));
  EXPECT_TRUE(testing::eventually([&] { return panel_.menu(name)[1].toggle_state == 0; }));
  const auto told = updates.wait_for(1);
  ASSERT_FALSE(told.empty());
  EXPECT_THAT(told[0], ::testing::HasSubstr("'toggle-state': <0>"));
  ASSERT_TRUE(gtk_loop().run([&] { ASSERT_TRUE(tray->set_checked("overlay", true).ok()); }));
  EXPECT_TRUE(testing::eventually([&] { return panel_.menu(name)[1].toggle_state == 1; }));
  g_dbus_connection_signal_unsubscribe(panel_.connection(), subscription);

  // A host without a menu of its own asks for ours: it pops up where the pointer is.
  EXPECT_TRUE(panel_.call_item(name, "ContextMenu", g_variant_new("(ii)", 40, 40)));
  EXPECT_TRUE(testing::eventually([&] {
    bool shown = false;
    EXPECT_TRUE(gtk_loop().run([&] { shown = gtk_widget_get_mapped(GTK_WIDGET(tray->menu())); }));
    return shown;
  }));
  ASSERT_TRUE(gtk_loop().run([&] { gtk_menu_popdown(tray->menu()); }));
  EXPECT_EQ(icon_events_.wait_for(2).size(), 2u) << "none of it is a click on the icon";
  destroy(std::move(tray));
}

TEST_F(StatusNotifierTest, TheTrayTakesTheXEmbedWayWhileNoWatcherHasTheItem) {
  // No panel yet: the XEmbed icon, and the item waits on the bus.
  auto tray = create(options());
  ASSERT_TRUE(tray);
  EXPECT_TRUE(shows_xembed_icon(*tray));
  EXPECT_TRUE(panel_.name_has_owner(tray->status_notifier_name()));

  // A panel comes: the item registers and the XEmbed icon goes; it leaves and comes back (a
  // panel restart): the XEmbed icon meanwhile, then the item again.
  std::optional<testing::StandInWatcher> watcher(std::in_place, session_bus().address());
  EXPECT_TRUE(settles_hosted(*tray));
  watcher->leave();
  EXPECT_TRUE(settles_in_xembed(*tray));
  watcher->come();
  EXPECT_TRUE(settles_hosted(*tray));
  EXPECT_EQ(watcher->registrations().size(), 2u);

  destroy(std::move(tray));
  watcher.reset();
}

// A watcher there from the start that refuses the item, or never answers: no XEmbed icon while
// the answer is awaited, then the XEmbed icon. A refusal may already be in by the first look on
// a busy machine, so only the watcher that never answers is looked at while it is awaited.
TEST_F(StatusNotifierTest, AWatcherThatRefusesTheItemOrNeverAnswersLeavesTheXEmbedIcon) {
  for (const auto answer :
       {testing::StandInWatcher::Answer::Refuse, testing::StandInWatcher::Answer::Never}) {
    SCOPED_TRACE(static_cast<int>(answer));
    testing::StandInWatcher watcher(session_bus().address(), answer);
    auto tray = create(options());
    ASSERT_TRUE(tray);
    if (answer == testing::StandInWatcher::Answer::Never) {
      EXPECT_FALSE(shows_xembed_icon(*tray));
    }
    EXPECT_TRUE(testing::eventually([&] { return watcher.registrations().size() == 1; }));
    EXPECT_TRUE(settles_in_xembed(*tray));
    destroy(std::move(tray));
  }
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
