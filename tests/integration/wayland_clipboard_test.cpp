// The data-control clipboard adapter against a real compositor: a headless sway whose focused
// window is foot, a native Wayland application, as while dictating into one. wl-paste reads the
// clipboard as any other application does.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "child_process.h"
#include "platform/linux/adapters.h"
#include "sway_session.h"
#include "test_support.h"

namespace lirra::platform::linux_adapters {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::eventually;
using testing::run_command;
using testing::SwaySession;

constexpr const char* kTargetAppId = "lirra-target";

std::string wayland_clipboard() {
  return run_command({"timeout", "20", "wl-paste", "--no-newline"}).out;
}

class WaylandClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sway_.emplace(); }
  static void TearDownTestSuite() { sway_.reset(); }

  void SetUp() override {
    target_.emplace(
        sway_->client({"foot", std::string("--app-id=") + kTargetAppId, "sleep", "infinity"}),
        ChildOptions{.output = log_.path() / "foot.log", .errors = log_.path() / "foot.log"});
    ASSERT_TRUE(eventually([&] { return sway_->focused_app_id() == kTargetAppId; }))
        << "foot has the focus";
    clipboard_ = make_wayland_clipboard();
    ASSERT_NE(clipboard_, nullptr) << "sway offers data control";
  }

  void TearDown() override {
    clipboard_.reset();
    target_.reset();
  }

  static inline std::optional<SwaySession> sway_;
  testing::TempDir log_;
  std::optional<ChildProcess> target_;
  std::shared_ptr<Clipboard> clipboard_;
};

TEST_F(WaylandClipboardTest, EachTextIsTheClipboardsWhileANativeApplicationHasTheFocus) {
  std::string long_text;
  while (long_text.size() < 300'000) long_text += "a line longer than a pipe holds — ";
  for (const std::string& text : {std::string("café crème – 漢字 🎤\nsecond line"),
                                  std::string("the next one replaces it"), long_text}) {
    ASSERT_EQ(clipboard_->set_text(text), ClipboardWrite::Done);
    EXPECT_EQ(wayland_clipboard(), text);
  }
}

// A reader that wants only the start of a long text closes its pipe while the text is still
// being written: that paste ends there, and the clipboard (and the program) go on.
TEST_F(WaylandClipboardTest, AReaderThatStopsEarlyEndsOnlyItsOwnPaste) {
  std::string long_text;
  while (long_text.size() < 1'000'000) long_text += "more than a pipe holds ";
  ASSERT_EQ(clipboard_->set_text(long_text), ClipboardWrite::Done);
  EXPECT_EQ(run_command({"timeout", "20", "sh", "-c", "wl-paste --no-newline | head -c 4"}).out,
            "more");
  EXPECT_EQ(wayland_clipboard(), long_text);
  ASSERT_EQ(clipboard_->set_text("after"), ClipboardWrite::Done);
  EXPECT_EQ(wayland_clipboard(), "after");
}

// Another application takes the clipboard, and the next write takes it back.
TEST_F(WaylandClipboardTest, AnotherApplicationsTextGivesWayToTheNextWrite) {
  ASSERT_EQ(clipboard_->set_text("ours"), ClipboardWrite::Done);
  {
    ChildProcess copy(
        {"wl-copy", "--foreground", "theirs"},
        ChildOptions{.output = log_.path() / "wl-copy.log", .errors = log_.path() / "wl-copy.log"});
    ASSERT_TRUE(eventually([&] { return wayland_clipboard() == "theirs"; }));
  }
  ASSERT_EQ(clipboard_->set_text("ours again"), ClipboardWrite::Done);
  EXPECT_EQ(wayland_clipboard(), "ours again");
}

TEST(WaylandClipboardWithoutCompositor, HasNone) {
  testing::ScopedEnv display("WAYLAND_DISPLAY", "/nonexistent/wayland-nobody-listens");
  EXPECT_EQ(make_wayland_clipboard(), nullptr);
}

}  // namespace
}  // namespace lirra::platform::linux_adapters
