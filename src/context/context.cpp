/*
 * Builds the fixed application description: identity, the dashboard and status-pill window
 * settings, both security policies with the embedded script hashes, the icons, the updater
 * endpoint and key, the page grant and the embedded pages. The update host, update key and
 * development flag come from build macros, and the defaults here apply when the build defines
 * none. The version is parsed from the build's version text, and the program exits if that text is
 * not a valid version.
 */
#include "context/context.h"

#include <array>
#include <cstddef>

#include "context/icon.h"
#include "context/policies.h"
#include "util/fatal.h"

#ifndef LIRRA_UPDATE_HOST
// Used only when the build supplies no host of its own.
#define LIRRA_UPDATE_HOST "updates.halvet-lirra.invalid"
#endif
#ifndef LIRRA_UPDATE_PUBKEY
#define LIRRA_UPDATE_PUBKEY ""
#endif
#ifndef LIRRA_DEVELOPMENT
// Development pages are off unless the build sets a nonzero value.
#define LIRRA_DEVELOPMENT 0
#endif

namespace lirra::context {
namespace {

// The build passes the project version from CMakeLists.txt, the one place it is written.
constexpr const char* kVersion = LIRRA_VERSION;

// Starts hidden and frameless, so its title bar is drawn by the page. The minimum size keeps the
// page's layout from collapsing.
WindowConfig dashboard_window() {
  WindowConfig window;
  window.label = "main";
  window.page = "index.html";
  window.title = "Halvet Lirra";
  window.width = 500;
  window.height = 472;
  window.min_width = 440;
  window.min_height = 420;
  window.visible = false;
  window.decorations = false;
  window.transparent = false;
  window.always_on_top = false;
  window.skip_taskbar = false;
  window.resizable = true;
  window.maximizable = true;
  window.minimizable = true;
  window.closable = true;
  window.focus_on_create = true;
  window.focusable = true;
  window.shadow = true;
  // Painted before the page loads, so the window shows no flash of another colour.
  window.background = Rgba{0x0b, 0x0e, 0x14, 0xff};  // the dashboard page's own background
  window.shell_takes_file_drops = true;
  return window;
}

// A fixed 164 x 52 transparent window with no background, so only what the page draws is visible.
// It is kept above other windows, stays off the taskbar and takes no focus when it is created.
WindowConfig status_pill_window() {
  WindowConfig window;
  window.label = "overlay";
  window.page = "overlay.html";
  window.title = "Halvet Lirra — Status";
  window.width = 164;
  window.height = 52;
  window.visible = false;
  window.decorations = false;
  window.transparent = true;
  window.always_on_top = true;
  window.skip_taskbar = true;
  window.resizable = false;
  window.maximizable = false;
  window.minimizable = false;
  window.closable = true;
  window.focus_on_create = false;
  window.focusable = true;
  window.shadow = false;
  window.background = std::nullopt;
  window.shell_takes_file_drops = true;
  return window;
}

// Both windows get the same action set. An action is allowed only if both the window label and the
// action name are listed: "toggle_maximize" passes, "maximize" is refused.
Grant page_grant() {
  Grant grant;
  grant.windows = {"main", "overlay"};
  grant.window_actions = {
      // beyond the shell's default set
      "show", "hide", "close", "minimize", "set_focus", "start_dragging",
      // the default set: toggling maximise and the window queries
      "toggle_maximize", "title", "theme", "inner_size", "outer_size", "inner_position",
      "outer_position", "scale_factor", "current_monitor", "primary_monitor", "available_monitors",
      "monitor_from_point", "cursor_position", "is_visible", "is_focused", "is_minimized",
      "is_maximized", "is_fullscreen", "is_decorated", "is_resizable", "is_maximizable",
      "is_minimizable", "is_closable", "is_enabled", "is_always_on_top"};
  return grant;
}

SemVer program_version() {
  // Parsed at run time from the compile-time version text.
  auto version = SemVer::parse(kVersion);
  // A build-time constant: only a broken build fails here, and nothing can run without it.
  if (!version) fatal_exit("Halvet Lirra: " + version.error());
  return std::move(version).value();
}

}  // namespace

AppContext build_context() {
  AppContext context;
  context.product_name = "Halvet Lirra";
  context.version = program_version();
  context.identifier = "com.halvet.lirra";
  context.authors = "Halvet";
  context.description = "Halvet Lirra — local speech-to-text dictation that types into any app.";
  context.package_name = "halvet-lirra";
  context.windows = {dashboard_window(), status_pill_window()};
  // Any nonzero macro value turns development mode on, which switches `csp()` to the development
  // policy.
  context.development = LIRRA_DEVELOPMENT != 0;
  context.dev_url = "http://localhost:1430/";
  context.release_csp = kReleasePolicy;
  context.dev_csp = kDevelopmentPolicy;
  // The build's hashes of the page scripts; 'self' admits them too, the hashes pin them.
  for (const auto hash : embedded_script_hashes()) context.script_hashes.emplace_back(hash);
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  context.default_icon = microphone_icon();
  // The scheme and the manifest path are fixed and only the host comes from the build; the test
  // environment can replace the whole endpoint.
  context.updater.endpoint = std::string("https://") + LIRRA_UPDATE_HOST + "/latest-lirra.json";
  context.updater.public_key = LIRRA_UPDATE_PUBKEY;
  context.grant = page_grant();
  context.pages = embedded_pages();
  return context;
}

}  // namespace lirra::context
