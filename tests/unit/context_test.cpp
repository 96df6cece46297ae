/*
 * Tests build_context, which assembles the app's fixed description: identity strings and version,
 * two window configurations, development and release content security policies, a generated
 * default icon, the updater endpoint and a grant of window actions. Pages and script hashes come
 * from embedded_pages and embedded_script_hashes, which this file defines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "context/context.h"

namespace lirra::context {

// A page table of one file stands in for the generated one.
namespace {
constexpr std::array<std::uint8_t, 3> kBrotli = {0x0b, 0x01, 0x80};
const std::array<PageFile, 1> kPages = {{{"/index.html", "text/html", kBrotli}}};
const std::array<std::string_view, 2> kHashes = {"sha256-AAAA", "sha256-BBBB"};
}  // namespace

// build_context must keep this span rather than copy it, since the identity test compares data
// pointers; the hashes, by contrast, are copied into strings in the same order.
std::span<const PageFile> embedded_pages() { return kPages; }
std::span<const std::string_view> embedded_script_hashes() { return kHashes; }

namespace {

// The version must both print as "0.2.9" and equal a SemVer whose two string fields are empty.
TEST(ContextTest, Identity) {
  const AppContext context = build_context();
  EXPECT_EQ(context.product_name, "Halvet Lirra");
  EXPECT_EQ(context.version.to_string(), "0.2.9");
  EXPECT_EQ(context.version, (SemVer{0, 2, 9, "", ""}));
  EXPECT_EQ(context.identifier, "com.halvet.lirra");
  EXPECT_EQ(context.authors, "Halvet");
  EXPECT_EQ(context.description,
            "Halvet Lirra \u2014 local speech-to-text dictation that types into any app.");
  EXPECT_EQ(context.package_name, "halvet-lirra");
  EXPECT_EQ(context.dev_url, "http://localhost:1430/");
  EXPECT_EQ(context.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png",
                                                            "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(context.pages.data(), kPages.data());
  EXPECT_EQ(context.script_hashes, (std::vector<std::string>{"sha256-AAAA", "sha256-BBBB"}));
}

// Windows are looked up by index, so main must stay first and overlay second.
TEST(ContextTest, TheTwoWindowsInOrder) {
  const AppContext context = build_context();
  ASSERT_EQ(context.windows.size(), 2u);

  const WindowConfig& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Halvet Lirra");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(500u, 472u));
  EXPECT_EQ(main.min_width, 440u);
  EXPECT_EQ(main.min_height, 420u);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_FALSE(main.transparent);
  EXPECT_FALSE(main.always_on_top);
  EXPECT_FALSE(main.skip_taskbar);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_TRUE(main.focus_on_create && main.focusable && main.shadow);
  ASSERT_TRUE(main.background);
  const Rgba colour = *main.background;
  EXPECT_EQ((std::array<std::uint8_t, 4>{colour.r, colour.g, colour.b, colour.a}),
            (std::array<std::uint8_t, 4>{0x0b, 0x0e, 0x14, 255}));
  // Both windows leave file drops to the shell.
  EXPECT_TRUE(main.shell_takes_file_drops);

  const WindowConfig& pill = context.windows[1];
  EXPECT_EQ(pill.label, "overlay");
  EXPECT_EQ(pill.page, "overlay.html");
  EXPECT_EQ(pill.title, "Halvet Lirra \u2014 Status");
  EXPECT_EQ(std::make_pair(pill.width, pill.height), std::make_pair(164u, 52u));
  // The overlay leaves its minimum sizes unset, and it has no background so its transparency
  // shows.
  EXPECT_FALSE(pill.min_width);
  EXPECT_FALSE(pill.min_height);
  EXPECT_FALSE(pill.visible);
  EXPECT_FALSE(pill.decorations);
  EXPECT_TRUE(pill.transparent);
  EXPECT_TRUE(pill.always_on_top);
  EXPECT_TRUE(pill.skip_taskbar);
  EXPECT_FALSE(pill.resizable || pill.maximizable || pill.minimizable);
  EXPECT_TRUE(pill.closable);
  EXPECT_FALSE(pill.focus_on_create);
  EXPECT_TRUE(pill.focusable);
  EXPECT_FALSE(pill.shadow);
  EXPECT_FALSE(pill.background);
  EXPECT_TRUE(pill.shell_takes_file_drops);
}

// Release adds base-uri and frame-ancestors; development allows inline and eval scripts and the
// local dev server. csp() is checked by address, so it must return the member itself, not a copy.
TEST(ContextTest, ContentSecurityPolicies) {
  const AppContext context = build_context();
  EXPECT_EQ(context.release_csp,
            "default-src 'self'; img-src 'self' data: blob: asset: http://asset.localhost "
            "https://asset.localhost; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; "
            "base-uri 'self'; frame-ancestors 'none'");
  EXPECT_EQ(context.dev_csp,
            "default-src 'self'; img-src 'self' data: blob: asset: http://asset.localhost "
            "https://asset.localhost; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "script-src 'self' 'unsafe-inline' 'unsafe-eval'; connect-src 'self' ipc: "
            "http://ipc.localhost ws://localhost:1430 http://localhost:1430; object-src 'none'");
  EXPECT_EQ(&context.csp(), context.development ? &context.dev_csp : &context.release_csp);
}

// 16 × 16 RGBA gives 1024 bytes. Pixels are classified by alpha: every visible pixel must have red
// above green above blue, there must be more than 30 of them, and transparent pixels must
// outnumber them.
TEST(ContextTest, DefaultIconIsAnOrangeMicrophoneOnTransparent) {
  const shell::Icon icon = build_context().default_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  std::size_t opaque = 0, clear = 0;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    const auto r = icon.rgba[i], g = icon.rgba[i + 1], b = icon.rgba[i + 2], a = icon.rgba[i + 3];
    if (a == 0) {
      ++clear;
      continue;
    }
    ++opaque;
    EXPECT_TRUE(r > g && g > b) << "orange at pixel " << i / 4;
  }
  EXPECT_GT(opaque, 30u);
  EXPECT_GT(clear, opaque) << "a figure on a transparent ground";
}

TEST(ContextTest, UpdaterAndGrant) {
  const AppContext context = build_context();
  const std::string& endpoint = context.updater.endpoint;
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/latest-lirra.json")) << endpoint;
  EXPECT_EQ(endpoint.find('/', 8), endpoint.size() - std::string("/latest-lirra.json").size());

  const Grant& grant = context.grant;
  // The same ten actions are allowed for both windows; any other action, the capitalised "Show",
  // or an unknown window label is refused.
  for (const char* window : {"main", "overlay"}) {
    for (const char* action : {"show", "hide", "close", "minimize", "set_focus", "start_dragging",
                               "toggle_maximize", "is_visible", "outer_size", "scale_factor"}) {
      EXPECT_TRUE(grant.allows(window, action)) << window << " " << action;
    }
    for (const char* action : {"set_size", "set_position", "maximize", "set_always_on_top",
                               "register_shortcut", "Show"}) {
      EXPECT_FALSE(grant.allows(window, action)) << window << " " << action;
    }
  }
  EXPECT_FALSE(grant.allows("settings", "show"));
}

}  // namespace
}  // namespace lirra::context
