/*
 * Builds the tray icon and routes its clicks and menu choices, and the pill's own context menu, to
 * a few actions on the app's managed state. build_tray creates the icon with a four-entry menu and
 * stores it in app state as a TrayHandle. toggle_overlay later uses that handle to set the check
 * mark after it flips the OverlayEnabled flag and redraws the pill. A left-click release, "show"
 * and "overlay_show" all bring up the main window, and both quit entries call app.exit(0).
 */
#include "lib/tray.h"

#include "audio/capture.h"
#include "context/context.h"
#include "lib/overlay.h"

namespace lirra {
namespace {

constexpr const char* kMainLabel = "main";
constexpr const char* kTooltip = "Halvet Lirra";

constexpr const char* kShowId = "show";
constexpr const char* kOverlayId = "overlay";
constexpr const char* kQuitId = "quit";
constexpr const char* kOverlayShowId = "overlay_show";
constexpr const char* kOverlayQuitId = "overlay_quit";

// The tray as the menu handler reaches it, to keep the check mark in step with the flag.
struct TrayHandle {
  std::shared_ptr<shell::TrayIcon> icon;
};

shell::MenuItem normal_item(std::string id, std::string text) {
  return {shell::MenuItem::Kind::Normal, std::move(id), std::move(text)};
}

shell::MenuItem separator() { return {shell::MenuItem::Kind::Separator, "", ""}; }

shell::Menu tray_menu() {
  shell::MenuItem overlay{shell::MenuItem::Kind::Check, kOverlayId, "Status overlay"};
  overlay.checked = true;  // OverlayEnabled starts on
  return {{normal_item(kShowId, "Show Halvet Lirra"), std::move(overlay), separator(),
           normal_item(kQuitId, "Quit")}};
}

shell::Menu overlay_menu() {
  return {{normal_item(kOverlayShowId, "Open Halvet Lirra"), separator(),
           normal_item(kOverlayQuitId, "Quit Halvet Lirra")}};
}

// An icon with no pixel data counts as none, so the tray spec gets no icon rather than an empty
// one.
std::optional<shell::Icon> default_window_icon(shell::App& app) {
  const auto context = app.state().try_get<context::AppContext>();
  if (!context || context->default_icon.rgba.empty()) return std::nullopt;
  return context->default_icon;
}

void toggle_overlay(shell::App& app) {
  const auto enabled = app.state().try_get<OverlayEnabled>();
  if (!enabled) return;
  // now_on sets the check mark below, while the pill is redrawn from whether dictation is active;
  // no capture in state counts as inactive.
  const bool now_on = !enabled->value.load(std::memory_order_relaxed);
  enabled->value.store(now_on, std::memory_order_relaxed);

  const auto capture = app.state().try_get<audio::Capture>();
  update_overlay(app, capture && capture->status().active());

  // Before build_tray has managed the handle, a toggle changes only the flag and leaves the menu
  // alone.
  if (const auto tray = app.state().try_get<TrayHandle>()) {
    (void)tray->icon->set_checked(kOverlayId, now_on);
  }
}

}  // namespace

void show_main_window(shell::App& app) {
  const auto window = app.get_window(kMainLabel);
  // With no "main" window, nothing happens; otherwise it is unminimised first, so show and focus
  // act on a restored window.
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

Result<std::shared_ptr<shell::TrayIcon>> build_tray(shell::App& app) {
  shell::TraySpec tray_spec;
  tray_spec.tooltip = kTooltip;
  tray_spec.icon = default_window_icon(app);
  tray_spec.menu = tray_menu();
  // A left click goes to on_tray_icon_event instead of opening the menu.
  tray_spec.menu_on_left_click = false;
  tray_spec.on_icon_event = on_tray_icon_event;
  tray_spec.on_menu_event = on_tray_menu_event;

  auto tray = app.create_tray(std::move(tray_spec));
  // On failure the error is passed back unchanged and nothing is managed, so later TrayHandle
  // lookups find nothing.
  if (!tray) return tray;
  // Kept in app state so toggle_overlay can reach the icon; the caller gets a second owner of the
  // same icon.
  app.state().manage(std::make_shared<TrayHandle>(TrayHandle{tray.value()}));
  return tray;
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  // Only the release of a left click counts; the right click opens the menu.
  if (event.kind == shell::TrayIconEvent::Kind::Click &&
      event.button == shell::TrayIconEvent::Button::Left &&
      event.state == shell::TrayIconEvent::ButtonState::Up) {
    show_main_window(app);
  }
}

void on_tray_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == kOverlayId) {
    toggle_overlay(app);
  } else if (item_id == kShowId) {
    show_main_window(app);
  } else if (item_id == kQuitId) {
    // Ends the event loop with code 0, which makes on_run_event stop listening and shut the speech
    // server down.
    app.exit(0);
  }
}

void on_overlay_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == kOverlayShowId) {
    show_main_window(app);
  } else if (item_id == kOverlayQuitId) {
    app.exit(0);
  }
}

Result<> show_overlay_menu(shell::App& /*app*/, const shell::WindowHandle& window) {
  // A command that arrives without a sending window fails with a message instead of using an empty
  // handle.
  if (!window) return fail("no window sent the command");
  return window->popup_menu(overlay_menu());
}

}  // namespace lirra
