// The microphone level on the GTK shell: a page whose window shows but which does not show the
// level now (the pill between recordings) is not woken for every one; it gets the newest the
// moment it shows the level again, and the program can tell whether any page shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell_harness.h"
#include "test_support.h"
#include "xvfb_server.h"

namespace lirra::shell {
namespace {

using testing::Report;

Json data_of(const std::optional<Report>& report) { return report ? report->data : Json(); }

constexpr const char* kLevelsPage = R"js(
const bridge = window.__LIRRA__;
const report = (step, data) => bridge.invoke("report", Object.assign({ step: step }, data || {}));
(async () => {
  const levels = [];
  await bridge.listen("lirra://level", (level) => levels.push(level));
  await bridge.listen("test://probe", (step) => report(step, { levels: levels.slice() }));
  await report("listening", {});
})();
)js";

class CurrentValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::shared_xvfb();
    std::filesystem::create_directories(home_.path() / "data");
    std::filesystem::create_directories(home_.path() / "cache");
    pages_.add("/levels.html", "text/html",
               "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title>"
               "<script src=\"/levels.js\"></script></head><body></body></html>");
    pages_.add("/levels.js", "text/javascript", kLevelsPage);
  }

  // Emits a probe and returns the levels each page had by then.
  std::pair<Json, Json> levels_at(App& app, const std::string& step) {
    EXPECT_TRUE(app.emit("test://probe", "\"" + step + "\""));
    return {data_of(recorder_.wait_report(step, "main"))["levels"],
            data_of(recorder_.wait_report(step, "overlay"))["levels"]};
  }

  testing::TempDir home_;
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  testing::ScopedEnv cache_home_{"XDG_CACHE_HOME", (home_.path() / "cache").string()};
  testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", home_.path().string()};
  testing::ScopedEnv no_accessibility_{"NO_AT_BRIDGE", "1"};
  testing::TestPages pages_;
  testing::ShellRecorder recorder_;
};

TEST_F(CurrentValuesTest, APageGetsTheNewestLevelWhenItShowsTheLevelAgain) {
  const auto context = testing::shell_context(pages_.table(), "levels.html", "levels.html");
  testing::run_shell(context, recorder_.handlers(), [&](App& app) {
    ASSERT_TRUE(recorder_.wait_report("listening", "main"));
    ASSERT_TRUE(recorder_.wait_report("listening", "overlay"));
    EXPECT_FALSE(app.shows_current_values()) << "both windows are hidden";
    ASSERT_TRUE(app.get_window("main")->show());
    ASSERT_TRUE(app.get_window("overlay")->show());
    ASSERT_TRUE(app.get_window("overlay")->show_current_values(false));
    for (const char* level : {"0.1", "0.2", "null", "0.3"}) {
      ASSERT_TRUE(app.emit("lirra://level", level));
    }
    const auto [main, overlay] = levels_at(app, "held");
    EXPECT_EQ(main, Json::parse("[0.1, 0.2, null, 0.3]"));
    EXPECT_EQ(overlay, Json::array()) << "the overlay shows no level now";
    EXPECT_TRUE(app.shows_current_values()) << "the main page does";

    // The newest at once, in the order of what was emitted before.
    ASSERT_TRUE(app.get_window("overlay")->show_current_values(true));
    ASSERT_TRUE(app.emit("lirra://level", "0.4"));
    EXPECT_EQ(levels_at(app, "shown").second, Json::parse("[0.3, 0.4]"));

    // Hidden while it does not show the level, then shown: still held until it does.
    ASSERT_TRUE(app.get_window("main")->hide());
    ASSERT_TRUE(app.get_window("overlay")->show_current_values(false));
    ASSERT_TRUE(app.emit("lirra://level", "0.5"));
    EXPECT_TRUE(testing::eventually([&] { return !app.shows_current_values(); }))
        << "neither page shows the level";
    ASSERT_TRUE(app.get_window("main")->show());
    const auto [main_again, overlay_again] = levels_at(app, "again");
    EXPECT_EQ(main_again, Json::parse("[0.1, 0.2, null, 0.3, 0.4, 0.5]"));
    EXPECT_EQ(overlay_again, Json::parse("[0.3, 0.4]"));
    ASSERT_TRUE(app.get_window("overlay")->show_current_values(true));
    EXPECT_EQ(levels_at(app, "last").second, Json::parse("[0.3, 0.4, 0.5]"));
  });
}

}  // namespace
}  // namespace lirra::shell
