#pragma once

// The fixed description of the application: identity, its two windows, the pages' security
// policies, the page grant, the updater's endpoint and key, the default icon, and the embedded
// page table. Built once at start-up and only read afterwards.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "util/semver.h"

namespace lirra::context {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label;
  std::string page;  // URL path below the site root, e.g. "index.html"
  std::string title;
  std::uint32_t width = 0;  // logical pixels
  std::uint32_t height = 0;
  std::optional<std::uint32_t> min_width;
  std::optional<std::uint32_t> min_height;
  bool visible = false;
  bool decorations = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus_on_create = true;
  bool focusable = true;
  bool shadow = true;
  std::optional<Rgba> background;  // before the page paints
  bool shell_takes_file_drops = true;
};

// One file of the embedded page table: Brotli-compressed, keyed by its URL path ("/index.html").
struct PageFile {
  std::string_view path;
  std::string_view mime;
  std::span<const std::uint8_t> brotli;
};

// The embedded page table (generated at build time from the built pages).
std::span<const PageFile> embedded_pages();
// "sha256-<Base64>" of each script in the table, for the pages' script-src.
std::span<const std::string_view> embedded_script_hashes();

struct UpdaterConfig {
  std::string endpoint;    // https, path "/latest-lirra.json"
  std::string public_key;  // Base64 of the two-line minisign public-key text
};

// Shell operations the pages may call beyond the application's own commands (which every page
// may call). Window operations by name: "show", "hide", "close", "minimize", "set_focus",
// "start_dragging", "toggle_maximize", and the queries.
struct Grant {
  std::set<std::string> windows;         // labels the grant covers
  std::set<std::string> window_actions;  // allowed window operations
  bool allows(std::string_view window, std::string_view action) const {
    return windows.count(std::string(window)) != 0 &&
           window_actions.count(std::string(action)) != 0;
  }
};

struct AppContext {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::string authors;
  std::string description;
  std::string package_name;
  std::vector<WindowConfig> windows;  // created in this order, hidden
  bool development = false;           // pages from `dev_url` with `dev_csp`
  std::string dev_url;
  std::string release_csp;
  std::string dev_csp;
  std::vector<std::string> script_hashes;  // added to script-src when a page is served
  std::vector<std::string> bundle_icons;
  shell::Icon default_icon;  // 16 x 16 RGBA
  UpdaterConfig updater;
  Grant grant;
  std::span<const PageFile> pages;

  const std::string& csp() const { return development ? dev_csp : release_csp; }
};

// The generated routine that fills every field; run on a thread with an 8 MiB stack.
AppContext build_context();

}  // namespace lirra::context
