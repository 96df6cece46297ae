// The tray on a panel that hosts StatusNotifierItems: the real program on a desktop (the harness of
// desktop_harness.h) whose panel is XFCE's, with its status tray plugin, instead of an XEmbed
// tray. The panel is clicked with the X pointer as a person clicks it; what the panel reads from
// the program over the session bus is read the same way (tray_peer.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tray_peer.h"
// After GoogleTest and the headers above: Xlib's macros clash with their names.
#include "desktop_harness.h"

namespace lirra::e2e {
namespace {

using testing::port_is_free;

// A panel along the top of the screen that holds only the status tray.
constexpr int kPanelHeight = 32;
constexpr const char* kPanelConfig = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)xml";

// The orange of the program's icon.
constexpr std::uint32_t kIconOrange = 0xf5821f;

// The columns of the screen's top strip where the program's icon shows, as runs of columns that
// hold its orange: one run for each icon.
struct IconRun {
  int left = 0;
  int right = 0;  // the last column
  int top = kPanelHeight;
  int bottom = 0;
};

std::vector<IconRun> icon_runs(const WindowImage& screen) {
  std::vector<IconRun> runs;
  std::optional<IconRun> open;
  for (int x = 0; x < screen.width; ++x) {
    int top = kPanelHeight, bottom = -1;
    for (int y = 0; y < kPanelHeight; ++y) {
      if (near_colour(screen.rgb(x, y), kIconOrange, 40)) {
        top = std::min(top, y);
        bottom = y;
      }
    }
    if (bottom >= 0) {
      if (!open) open = IconRun{x, x, top, bottom};
      open->right = x;
      open->top = std::min(open->top, top);
      open->bottom = std::max(open->bottom, bottom);
    } else if (open && x - open->right > 4) {
      runs.push_back(*open);
      open.reset();
    }
  }
  if (open) runs.push_back(*open);
  return runs;
}

// The part of `image` from (0, 0) of this size.
WindowImage corner(const WindowImage& image, int width, int height) {
  WindowImage out{std::min(width, image.width), std::min(height, image.height), {}};
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) out.pixels.push_back(image.at(x, y));
  }
  return out;
}

class PanelTest : public DesktopTest {
 protected:
  PanelTest() : DesktopTest(TrayHost::TestsOwn) {
    const auto folder = home_.path() / ".config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "xfce4-panel.xml") << kPanelConfig;
  }
  // The program first: it talks to the panel.
  ~PanelTest() override { end_program(); }

  // Starts the panel and waits until it hosts both kinds of tray icon.
  void start_panel() {
    panel_.emplace(std::vector<std::string>{"xfce4-panel"}, logs_.path() / "panel.log");
    ASSERT_TRUE(eventually([&] { return peer_.name_has_owner(kWatcher); }))
        << "the panel's status tray watches for items";
    wait_for_selection_owner("_NET_SYSTEM_TRAY_S0");
  }

  // Ends the panel, as a panel restart begins.
  void stop_panel() {
    panel_.reset();
    ASSERT_TRUE(eventually([&] { return !peer_.name_has_owner(kWatcher); }));
  }

  // The program's item on the bus, once the panel's watcher holds it.
  std::string item() {
    std::string name;
    EXPECT_TRUE(eventually([&] {
      for (const auto& held : peer_.registered_items()) {
        if (held.rfind("org.kde.StatusNotifierItem-", 0) == 0)
          name = held.substr(0, held.find('/'));
      }
      return !name.empty();
    })) << "the panel holds the program's item";
    return name;
  }

  WindowImage screen() { return grab(x_.display(), DefaultRootWindow(x_.display())); }

  // The program's icon in the panel, seen once and only once.
  IconRun panel_icon() {
    std::vector<IconRun> runs;
    EXPECT_TRUE(eventually([&] { return (runs = icon_runs(screen())).size() == 1; }))
        << "the panel shows the icon once; seen " << runs.size();
    return runs.empty() ? IconRun{} : runs.front();
  }

  shell::Position tray_icon_middle() override {
    const IconRun icon = panel_icon();
    return {(icon.left + icon.right) / 2, (icon.top + icon.bottom) / 2};
  }

  // Whether the program has an XEmbed icon now, docked or waiting for a tray.
  bool has_xembed_icon() {
    return x_.find_in_tree([&](::Window window) {
      return x_.text_property(window, "_NET_WM_NAME") == kDashboardTitle &&
             !x_.numbers(window, "_XEMBED_INFO").empty();
    }) != 0;
  }

  // The check mark of "Status overlay" as the panel reads it: 1 or 0.
  int overlay_mark(const std::string& name) {
    const auto menu = peer_.menu(name);
    return menu.size() == 4 ? menu[1].toggle_state : -1;
  }

  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  testing::TrayPeer peer_{bus_.address()};
  std::optional<Process> panel_;
};

TEST_F(PanelTest, TheIconShowsInThePanelWhereAClickShowsTheDashboardAndTheMenuWorks) {
  start_panel();
  start();
  const ::Window pill = wait_window(kPillTitle);
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  wait_until_dictating();
  const std::string name = item();
  const IconRun icon = panel_icon();
  EXPECT_LE(icon.right - icon.left, kPanelHeight) << "one icon's width";
  EXPECT_FALSE(has_xembed_icon()) << "the panel hosts the item, so there is no XEmbed icon";

  // What the panel reads: the tooltip's title, the icon's pictures, the menu's four items.
  EXPECT_EQ(peer_.item_string(name, "Title"), "Halvet Lirra");
  EXPECT_EQ(peer_.item_string(name, "Id"), "com.halvet.lirra");
  EXPECT_FALSE(peer_.pixmaps(name).empty());
  std::vector<std::string> labels;
  for (const auto& entry : peer_.menu(name)) labels.push_back(entry.label);
  EXPECT_THAT(labels, ::testing::ElementsAre("Show Halvet Lirra", "Status overlay", "", "Quit"));

  // A left click, press and release at once, shows the dashboard with the focus.
  open_dashboard();
  EXPECT_TRUE(eventually([&] { return active_window() == dashboard; }))
      << "the dashboard has the focus";
  close_dashboard();

  // A right click opens the panel's menu of the four items (the picture of the user's guide).
  click_tray_icon(3);
  ASSERT_TRUE(eventually([&] {
    const ::Window menu = popup_menu();
    return menu != 0 && text_lines(grab(x_.display(), menu)).size() == 3;
  })) << "a menu of three lines of text opens";
  EXPECT_TRUE(save_png(corner(screen(), 360, 150),
                       std::filesystem::path(LIRRA_SCREENSHOTS) / "panel-menu.png"));
  x_.key(XK_Escape, true);
  x_.key(XK_Escape, false);
  ASSERT_TRUE(eventually([&] { return popup_menu() == 0; }));

  // "Status overlay" hides the pill and clears the mark, and brings both back.
  ASSERT_TRUE(eventually([&] { return x_.viewable(pill); }));
  choose_in_tray_menu(TrayItem::StatusOverlay);
  EXPECT_TRUE(eventually([&] { return !x_.viewable(pill); }));
  EXPECT_TRUE(eventually([&] { return overlay_mark(name) == 0; }));
  choose_in_tray_menu(TrayItem::StatusOverlay);
  EXPECT_TRUE(eventually([&] { return x_.viewable(pill); }));
  EXPECT_TRUE(eventually([&] { return overlay_mark(name) == 1; }));
  choose_in_tray_menu(TrayItem::Show);
  EXPECT_TRUE(eventually([&] { return x_.viewable(dashboard); }));
  close_dashboard();

  // "Quit" ends the program with 0 once listening has stopped and its speech server has ended.
  ASSERT_GT(process_running(server_), 0);
  EXPECT_FALSE(port_is_free(engine::kRuntimeLockPort));
  choose_in_tray_menu(TrayItem::Quit);
  EXPECT_EQ(program_process_->wait(), 0);
  EXPECT_EQ(process_running(server_), 0) << "no speech server is left";
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort));
  EXPECT_TRUE(eventually([&] { return icon_runs(screen()).empty(); })) << "the icon goes";
}

TEST_F(PanelTest, APanelThatStartsLaterOrRestartsTakesTheItemAndTheXEmbedIconGoes) {
  start();
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  wait_until_dictating();
  EXPECT_TRUE(eventually([&] { return has_xembed_icon(); })) << "no watcher: the XEmbed icon";

  start_panel();
  std::string name = item();
  EXPECT_TRUE(eventually([&] { return !has_xembed_icon(); })) << "the item instead";
  panel_icon();

  // A panel restart: the XEmbed icon while no panel runs, then the item again.
  stop_panel();
  EXPECT_TRUE(eventually([&] { return has_xembed_icon(); }));
  start_panel();
  name = item();
  EXPECT_TRUE(eventually([&] { return !has_xembed_icon(); }));
  panel_icon();

  // A host on Wayland hands over an activation token before the click; the dashboard is shown
  // with it, so that the desktop gives it the focus.
  ASSERT_TRUE(
      peer_.call_item(name, "ProvideXdgActivationToken", g_variant_new("(s)", "panel-test-token")));
  ASSERT_TRUE(peer_.call_item(name, "Activate", g_variant_new("(ii)", 10, 10)));
  EXPECT_TRUE(eventually([&] { return x_.viewable(dashboard); }));
  EXPECT_EQ(x_.text_property(dashboard, "_NET_STARTUP_ID"), "panel-test-token");
  EXPECT_TRUE(eventually([&] { return active_window() == dashboard; }));
}

}  // namespace
}  // namespace lirra::e2e
