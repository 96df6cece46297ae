/*
 * Checks update_overlay, which decides whether the pill window labelled kOverlayLabel should be
 * visible, then queries it and shows and raises it or hides it, as seen in the app's window-call
 * log. Each table row either registers OverlayEnabled and Capture or leaves them out, sets
 * Capture's hide-when-idle flag, and compares the logged calls and the final visibility. A call
 * from another thread is only queued and runs later through run_pending. The switch can also be
 * turned back on between calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio/capture.h"
#include "engine_support.h"
#include "lib/overlay.h"
#include "shell/fake/fake_shell.h"

namespace lirra {
namespace {

using shell::FakeApp;
using Calls = std::vector<std::string>;

// One row gives the decision's inputs, then the expected window calls and whether the pill ends
// visible. Read together, the rows want the pill when the switch is on or unregistered and, in
// addition, Capture is unregistered, hide-when-idle is off, or dictation is active.
struct Case {
  const char* name;
  std::optional<bool> enabled;  // none: OverlayEnabled not registered
  bool capture_registered;
  bool hide_when_idle;
  bool active;
  bool visible;
  bool query_fails;
  Calls calls;
  bool visible_after;
};

// Every decision starts with a visibility query. A show is always followed by a topmost call; a
// hide is not.
const Calls kQuery = {"visible overlay"};
const Calls kShow = {"visible overlay", "show overlay", "topmost overlay"};
const Calls kHide = {"visible overlay", "hide overlay"};

const Case kCases[] = {
    {"disabled hides a visible pill", false, true, false, true, true, false, kHide, false},
    {"disabled keeps a hidden pill hidden while active", false, true, false, true, false, false,
     kQuery, false},
    {"hide-when-idle hides the idle pill", true, true, true, false, true, false, kHide, false},
    {"hide-when-idle shows the pill while active", true, true, true, true, false, false, kShow,
     true},
    {"always shown when not hiding when idle", true, true, false, false, false, false, kShow, true},
    {"a wanted visible pill gets no show and no topmost", true, true, false, false, true, false,
     kQuery, true},
    {"a failed query counts as hidden when wanted", true, true, false, false, true, true, kShow,
     true},
    {"a failed query leaves an unwanted pill alone", false, true, false, false, true, true, kQuery,
     true},
    {"without Capture the pill shows when idle", true, false, true, false, false, false, kShow,
     true},
    {"an unregistered switch counts as on", std::nullopt, true, false, false, false, false, kShow,
     true},
};

TEST(OverlayRule, DecisionTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    auto overlay = app.add_window(kOverlayLabel);
    overlay->visible = c.visible;
    overlay->fail_visibility_query = c.query_fails;
    if (c.enabled) {
      auto enabled = std::make_shared<OverlayEnabled>();
      enabled->value = *c.enabled;
      app.state().manage(enabled);
    }
    auto engine = testing::idle_engine(app);
    auto capture =
        std::make_shared<audio::Capture>(app, engine, std::make_shared<audio::SharedState>());
    audio::Config config = audio::Config::built_in();
    config.hide_widget_when_idle = c.hide_when_idle;
    capture->apply_config(config);
    // Capture is built and configured in every row, but its hide-when-idle setting only counts
    // once it is registered. That is why the "without Capture" row shows an idle pill.
    if (c.capture_registered) app.state().manage(capture);

    update_overlay(app, c.active);  // on the main thread: runs at once

    EXPECT_EQ(app.window_calls(), c.calls);
    EXPECT_EQ(overlay->visible.load(), c.visible_after);
  }
}

// Traced: with no window, nothing is posted. With the window, the two jobs run in order. The first
// (active) shows and raises the hidden pill. The second (idle) only queries, because with no
// Capture registered an idle pill is still wanted.
TEST(OverlayRule, OtherThreadsOnlyQueueTheJob) {
  FakeApp app;
  std::thread([&] { update_overlay(app, true); }).join();
  EXPECT_EQ(app.run_pending(), 0u) << "no pill window: nothing is posted";

  auto overlay = app.add_window(kOverlayLabel);
  std::thread([&] {
    update_overlay(app, true);
    update_overlay(app, false);
  }).join();
  EXPECT_TRUE(app.window_calls().empty()) << "no window work off the main thread";
  EXPECT_EQ(app.run_pending(), 2u);
  EXPECT_EQ(app.window_calls(),
            (Calls{"visible overlay", "show overlay", "topmost overlay", "visible overlay"}));
  EXPECT_TRUE(overlay->visible.load());
}

// With no Capture registered, only the switch decides, so the second call shows the hidden pill
// and raises it last.
TEST(OverlayRule, TurningTheSwitchBackOnShowsThePillAtOnce) {
  FakeApp app;
  auto overlay = app.add_window(kOverlayLabel);
  auto enabled = std::make_shared<OverlayEnabled>();
  app.state().manage(enabled);

  enabled->value = false;
  update_overlay(app, false);
  EXPECT_FALSE(overlay->visible.load());
  enabled->value = true;
  update_overlay(app, false);
  EXPECT_TRUE(overlay->visible.load());
  EXPECT_EQ(app.window_calls().back(), "topmost overlay");
}

}  // namespace
}  // namespace lirra
