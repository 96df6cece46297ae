/*
 * Checks the window event handler and the overlay watcher against the fake shell. on_window_event
 * turns a close request on either window into a hide that keeps the window. It also writes each
 * pill move as "x,y" into overlay-pos.txt under the per-user data folder, creating the folders
 * when needed. keep_overlay_on_top runs on its own thread until a shared WatcherStop is set and
 * checks the pill's visibility each period. While the pill is visible it queues a topmost call for
 * the main thread, which the tests run with run_pending.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/overlay.h"
#include "lib/window_events.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"

namespace lirra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::FakeApp;
using shell::WindowEvent;
using testing::read_file;
using testing::TempDir;

WindowEvent moved(std::int32_t x, std::int32_t y) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::Moved;
  event.position = {x, y};
  return event;
}

// A per-user folder that does not exist yet, two levels below the temporary folder.
struct PositionFileTest : ::testing::Test {
  PositionFileTest() { app.set_data_dir(dir.path() / "share" / "com.halvet.lirra"); }

  // The path the moves are expected to write: overlay-pos.txt directly in the data folder.
  fs::path file() const { return dir.path() / "share" / "com.halvet.lirra" / "overlay-pos.txt"; }
  void move(const shell::WindowHandle& window, std::int32_t x, std::int32_t y) {
    WindowEvent event = moved(x, y);
    on_window_event(app, window, event);
  }

  TempDir dir;
  FakeApp app;
  std::shared_ptr<shell::FakeWindow> pill = app.add_window(kOverlayLabel);
  std::shared_ptr<shell::FakeWindow> dashboard = app.add_window("main");
};

TEST_F(PositionFileTest, EveryMoveOfThePillReplacesTheFileWithXCommaY) {
  // The last case uses the int32 limits, so both extremes must be written in full with their
  // signs.
  const struct {
    std::int32_t x, y;
    const char* content;
  } moves[] = {
      {-1000000, -2000000, "-1000000,-2000000"},  // also creates the folder tree
      {1, 2, "1,2"},                              // no stale characters of the longer text
      {-1920, 40, "-1920,40"},                    // a monitor left of the primary one
      {0, 0, "0,0"},
      {2147483647, -2147483648, "2147483647,-2147483648"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.content);
    move(pill, m.x, m.y);
    EXPECT_EQ(read_file(file()), m.content);
  }
  // overlay_position_file reports the same path the moves wrote to.
  EXPECT_EQ(overlay_position_file(app), file());
}

TEST_F(PositionFileTest, MovingTheDashboardWritesNothing) {
  move(dashboard, 100, 200);
  // Checking the parent folder shows that not even the folders were created.
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

TEST_F(PositionFileTest, WithoutAPerUserFolderNothingIsWritten) {
  // An empty data folder path means there is no per-user folder, so the file path is nullopt.
  app.set_data_dir({});
  EXPECT_EQ(overlay_position_file(app), std::nullopt);
  move(pill, 100, 200);
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

// Read-only for the owner, and immutable where the file system allows it, since root writes
// through permission bits.
class UnwritableFile {
 public:
  // Write permission is removed first; only if the file is still writable does it try the
  // immutable attribute, and it remembers whether that worked.
  explicit UnwritableFile(fs::path path) : path_(std::move(path)) {
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (::access(path_.c_str(), W_OK) == 0) immutable_ = set_immutable(true);
  }
  // The immutable flag must be cleared before the permissions are restored, because an immutable
  // file can be neither changed nor deleted.
  ~UnwritableFile() {
    if (immutable_) set_immutable(false);
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  }
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;

  // Asks access() whether this process may write after both measures.
  bool unwritable() const { return ::access(path_.c_str(), W_OK) != 0; }

 private:
  // Reads the inode flags, sets or clears only FS_IMMUTABLE_FL, and writes them back; it returns
  // false if the open or either ioctl fails.
  bool set_immutable(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  fs::path path_;
  // Set only when this object made the file immutable, so the destructor undoes only its own
  // change.
  bool immutable_ = false;
};

TEST_F(PositionFileTest, AnUnwritableFileKeepsItsContentAndRaisesNothing) {
  move(pill, 300, 400);
  UnwritableFile guard(file());
  // The test is skipped, not failed, when neither measure makes the file unwritable.
  if (!guard.unwritable()) GTEST_SKIP() << "no way to make a file unwritable here";

  // A failed write must not throw out of the handler, and the earlier content stays.
  EXPECT_NO_THROW(move(pill, 5, 6));
  EXPECT_EQ(read_file(file()), "300,400");
}

TEST(WindowEvents, ACloseRequestHidesTheWindowAndKeepsIt) {
  for (const char* label : {"main", kOverlayLabel}) {
    // For both windows, whether hide works or fails, the close is prevented and exactly one hide
    // is attempted.
    for (const bool hide_fails : {false, true}) {
      SCOPED_TRACE(std::string(label) + (hide_fails ? ", hide fails" : ""));
      FakeApp app;
      auto window = app.add_window(label);
      window->visible = true;
      window->fail_operations = hide_fails;
      WindowEvent event;
      event.kind = WindowEvent::Kind::CloseRequested;

      on_window_event(app, window, event);

      EXPECT_TRUE(event.prevent_close);
      EXPECT_EQ(app.window_calls(), std::vector<std::string>{"hide " + std::string(label)});
    }
  }
}

TEST(WindowEvents, OtherEventsDoNothing) {
  TempDir dir;
  FakeApp app;
  app.set_data_dir(dir.path());
  auto pill = app.add_window(kOverlayLabel);
  WindowEvent event;
  event.kind = WindowEvent::Kind::Other;
  event.position = {1, 2};
  on_window_event(app, pill, event);
  EXPECT_TRUE(app.window_calls().empty());
  EXPECT_FALSE(event.prevent_close);
  // The position carried by an Other event is not written, even though a data folder is set.
  EXPECT_FALSE(fs::exists(dir.path() / "overlay-pos.txt"));
}

// The watcher on a thread of the test's own, with a short period.
class WatcherTest : public ::testing::Test {
 protected:
  // timings.stop shares stop_, so setting requested from the test thread ends the watcher's loop;
  // the lambda takes its own copy of timings.
  void start() {
    WatcherTimings timings;
    timings.period = 2ms;
    timings.stop = stop_;
    thread_ = std::thread([this, timings] { keep_overlay_on_top(app_, pill_, timings); });
  }

  // Counts recorded calls with exactly this text; for example, each check of the pill records one
  // "visible overlay".
  std::size_t count(const std::string& call) const {
    const auto calls = app_.window_calls();
    return static_cast<std::size_t>(std::ranges::count(calls, call));
  }

  // Lets the watcher run until it has checked the pill `checks` times, then stops it.
  void run_until_checked(std::size_t checks) {
    start();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls until enough checks have happened, with a 30 s deadline, so a stuck watcher fails the
    // test instead of hanging it.
    while (count("visible overlay") < checks && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // Stops and joins before counting, so no check runs during the assertions.
    stop_->requested = true;
    thread_.join();
    ASSERT_GE(count("visible overlay"), checks);
  }

  FakeApp app_;
  std::shared_ptr<shell::FakeWindow> pill_ = app_.add_window(kOverlayLabel);
  std::shared_ptr<WatcherStop> stop_ = std::make_shared<WatcherStop>();
  std::thread thread_;
};

TEST_F(WatcherTest, AVisiblePillIsPutOnTopOnceForEveryCheck) {
  pill_->visible = true;
  run_until_checked(3);
  // Before run_pending there is no topmost call, because the watcher only queues the work.
  EXPECT_EQ(count("topmost overlay"), 0u) << "only the main thread touches the pill";

  // Runs the jobs queued for the main thread; each check of the visible pill queued one.
  const std::size_t jobs = app_.run_pending();

  EXPECT_EQ(jobs, count("visible overlay"));
  EXPECT_EQ(count("topmost overlay"), jobs);
  // The pill is already visible, so it is raised but never shown again.
  EXPECT_EQ(count("show overlay"), 0u);
}

TEST_F(WatcherTest, AHiddenPillIsLeftAlone) {
  pill_->visible = false;
  run_until_checked(3);
  // A hidden pill is checked but queues no job.
  EXPECT_EQ(app_.run_pending(), 0u);
  EXPECT_EQ(count("topmost overlay"), 0u);
}

TEST_F(WatcherTest, AFailedVisibilityQueryIsSkipped) {
  pill_->visible = true;
  pill_->fail_visibility_query = true;
  run_until_checked(3);
  // A failed visibility query still counts as a check, yet queues nothing.
  EXPECT_EQ(app_.run_pending(), 0u);
}

TEST_F(WatcherTest, KeepsWatchingWhenTheMainThreadRefusesTheJob) {
  pill_->visible = true;
  app_.fail_run_on_main = true;
  run_until_checked(3);
  // The watcher keeps making checks after the main thread refuses its job, and nothing is left
  // pending.
  EXPECT_EQ(app_.run_pending(), 0u);
}

}  // namespace
}  // namespace lirra
