#pragma once

// The tray icon with its menu, the status pill's context menu, and the one operation that brings
// the dashboard to the front.

#include <memory>
#include <string>

#include "shell/shell.h"
#include "util/result.h"

namespace lirra {

// Un-minimises, shows and focuses the dashboard ("main"); every failure is ignored.
void show_main_window(shell::App& app);

// Builds the tray icon and its menu (for the setup routine); the error is the first failure.
Result<std::shared_ptr<shell::TrayIcon>> build_tray(shell::App& app);

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(shell::App& app, const std::string& item_id);
// The application-wide menu handler: the pill's context menu.
void on_overlay_menu_event(shell::App& app, const std::string& item_id);

// The body of the `show_overlay_menu` command: pops the pill's menu up over `window`.
Result<> show_overlay_menu(shell::App& app, const shell::WindowHandle& window);

}  // namespace lirra
