/*
 * Checks setup_app against a FakeApp, a FakeProcessLauncher and a temporary per-user folder, and
 * pins down its order of work. Stale speech servers are ended by name only while the runtime lock
 * port is free, and before any state is registered. Engine, Capture and OverlayEnabled are
 * registered and F4 is bound before the tray is built, and a tray failure ends setup there. After
 * the tray, the pill is sized, moved to its saved position or centred on the primary monitor,
 * shown and raised, and a watcher thread keeps it on top.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "audio/capture.h"
#include "engine/engine.h"
#include "engine_support.h"
#include "lib/overlay.h"
#include "lib/setup.h"
#include "platform/fake/fake_process.h"
#include "platform/net.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"
#include "updater/updater.h"

namespace lirra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::FakeApp;
using shell::Monitor;
using shell::Position;
using shell::Size;
using testing::port_is_free;
using testing::TempDir;

// Notes, at each kill, whether any state existed yet.
class ObservingLauncher : public platform::FakeProcessLauncher {
 public:
  // state_existed is overwritten at each kill, so it holds the answer for the last one.
  explicit ObservingLauncher(shell::App& app) : app_(app) {}
  void kill_all_named(std::string_view name) override {
    state_existed = app_.state().try_get<Engine>() || app_.state().try_get<audio::Capture>() ||
                    app_.state().try_get<OverlayEnabled>();
    // The check runs before the base class records the kill, so it sees the state exactly as setup
    // had it at that moment.
    FakeProcessLauncher::kill_all_named(name);
  }
  bool state_existed = false;

 private:
  shell::App& app_;
};

// A fake application with its per-user folder, its two windows and fake ports; the watcher it
// starts runs with a short period and is stopped before the application goes.
struct Harness {
  // dir is declared before app, and launcher after app, so the folder exists and launcher's
  // reference to app is valid when this body runs. The 2 ms period lets the watcher act many times
  // within one test.
  Harness() {
    app.set_data_dir(dir.path() / "com.halvet.lirra");
    options.fallback_server_dir = dir.path() / "fallback" / "whisper-bin";
    options.watcher.period = 2ms;
    options.watcher.stop = stop;
    ports.processes = launcher;
  }
  // request_and_wait blocks until the watcher thread has finished, and a destructor body runs
  // before any member is destroyed.
  ~Harness() { stop->request_and_wait(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Result<> setup() { return setup_app(app, ports, options); }

  // Binary mode lets line ends such as "\r\n" reach the parser unchanged.
  void write_position(const std::string& content) const {
    fs::create_directories(dir.path() / "com.halvet.lirra");
    std::ofstream(dir.path() / "com.halvet.lirra" / "overlay-pos.txt", std::ios::binary) << content;
  }

  // The pill's calls, without the watcher's visibility checks.
  std::vector<std::string> pill_calls() const {
    std::vector<std::string> calls;
    for (auto& call : app.window_calls()) {
      // Calls on the dashboard window end in " main", so only the pill's calls remain.
      if (call.ends_with(" overlay") && !call.starts_with("visible ")) calls.push_back(call);
    }
    return calls;
  }

  std::vector<std::string> kills() const {
    // The log is copied under its own mutex rather than returned by reference.
    std::lock_guard lock(launcher->log->mutex);
    return launcher->log->killed_by_name;
  }

  TempDir dir;
  FakeApp app;
  std::shared_ptr<shell::FakeWindow> dashboard = app.add_window("main");
  std::shared_ptr<shell::FakeWindow> pill = app.add_window(kOverlayLabel);
  std::shared_ptr<ObservingLauncher> launcher = std::make_shared<ObservingLauncher>(app);
  platform::Platform ports;
  std::shared_ptr<WatcherStop> stop = std::make_shared<WatcherStop>();
  SetupOptions options;
};

TEST(Setup, WithTheRuntimeLockFreeStaleServersAreEndedBeforeAnyStateExists) {
  // A free lock port means no other runtime holds it, which is the case in which setup ends stale
  // servers. The last check shows that setup releases its probe of the port once it has decided.
  ASSERT_TRUE(port_is_free(engine::kRuntimeLockPort));
  Harness h;
  ASSERT_TRUE(h.setup());
  EXPECT_EQ(h.kills(), std::vector<std::string>{"whisper-server"});
  EXPECT_FALSE(h.launcher->state_existed);
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort)) << "the probe is closed again";
}

TEST(Setup, WhileAnotherRuntimeHoldsTheLockItsServerIsLeftAlone) {
  // The listener is held for the whole test, so setup sees another runtime and kills nothing.
  auto other_runtime = platform::bind_loopback(engine::kRuntimeLockPort);
  ASSERT_TRUE(other_runtime.listener);
  Harness h;
  ASSERT_TRUE(h.setup());
  EXPECT_TRUE(h.kills().empty());
}

TEST(Setup, TheServerFolderIsTheBundledOneOnlyWhenItHoldsTheServer) {
  // WithoutServer gives the app a resource folder that lacks the server. Unknown never tells the
  // app its resource folder, although the bundled folder exists. In both cases the engine falls
  // back to options.fallback_server_dir, which holds no server.
  enum class Resources { WithServer, WithoutServer, Unknown };
  for (const Resources resources :
       {Resources::WithServer, Resources::WithoutServer, Resources::Unknown}) {
    SCOPED_TRACE(static_cast<int>(resources));
    Harness h;
    const fs::path bundled = h.dir.path() / "resources" / "whisper-bin";
    fs::create_directories(bundled);
    if (resources == Resources::WithServer)
      std::ofstream(bundled / "whisper-server") << "#!/bin/sh\n";
    if (resources != Resources::Unknown) h.app.set_resource_dir(h.dir.path() / "resources");

    ASSERT_TRUE(h.setup());

    const auto engine = h.app.state().try_get<Engine>();
    ASSERT_TRUE(engine);
    if (resources == Resources::WithServer) {
      EXPECT_EQ(engine->server_dir(), bundled);
      EXPECT_TRUE(engine::binary_present(engine->server_dir()));
    } else {
      EXPECT_EQ(engine->server_dir(), h.options.fallback_server_dir);
      EXPECT_FALSE(engine::binary_present(engine->server_dir()));
    }
  }
}

// Default options, not the harness. The fallback must be absolute, equal build_time_server_dir(),
// and end in the server folder inside a resources folder. The watcher's default period is 600 ms.
TEST(Setup, TheBuildTimeFolderIsTheSourceTreesResources) {
  const fs::path folder = SetupOptions{}.fallback_server_dir;
  EXPECT_TRUE(folder.is_absolute());
  EXPECT_EQ(folder, build_time_server_dir());
  EXPECT_EQ(folder.filename(), "whisper-bin");
  EXPECT_EQ(folder.parent_path().filename(), "resources");
  EXPECT_EQ(SetupOptions{}.watcher.period, 600ms);
}

TEST(Setup, RegistersTheStateStartsTheWorkerAndRegistersF4) {
  Harness h;
  ASSERT_TRUE(h.setup());

  const auto engine = h.app.state().try_get<Engine>();
  const auto capture = h.app.state().try_get<audio::Capture>();
  const auto enabled = h.app.state().try_get<OverlayEnabled>();
  ASSERT_TRUE(engine && capture && enabled);
  // Compared by pointer: Capture holds the registered Engine itself.
  EXPECT_EQ(capture->engine, engine);
  EXPECT_TRUE(enabled->value.load());
  EXPECT_FALSE(engine->is_running());
  EXPECT_EQ(capture->status(), audio::Status{});
  EXPECT_EQ(capture->shared->config_snapshot(), audio::Config::built_in());
  EXPECT_EQ(capture->shared->sample_rate.load(), 16000u);
  EXPECT_EQ(h.app.shortcuts, std::vector<std::string>{"F4"});
  ASSERT_TRUE(h.app.tray_spec);

  // A phrase sent through Capture reaches the worker, which finds no speech server. The watcher
  // is stopped first so that the only jobs left for the main thread are the worker's two pill
  // decisions (busy on, busy off); once both are queued the worker is done with the app.
  h.stop->request_and_wait();
  h.app.run_pending();
  // 1600 samples at 16000 Hz are a tenth of a second of silence. The loop counts the jobs run on
  // this thread and gives up after 30 s, so a stuck worker fails the test instead of hanging it.
  ASSERT_TRUE(capture->phrase_sender().send(audio::Segment{std::vector<float>(1600, 0.0f), 16000}));
  std::size_t jobs = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (jobs < 2 && std::chrono::steady_clock::now() < deadline) {
    jobs += h.app.run_pending();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(jobs, 2u);
  // The log payload is serialized as a JSON string, hence the inner quotes.
  EXPECT_EQ(h.app.payloads("lirra://log"), std::vector<std::string>{"\"Engine is not running.\""});
}

TEST(Setup, AHotkeyThatCannotBeRegisteredIsIgnored) {
  Harness h;
  // With F4 refused, setup still succeeds and the dictation state is registered.
  h.app.shortcut_error = "F4 is taken";
  EXPECT_TRUE(h.setup());
  EXPECT_TRUE(h.app.shortcuts.empty());
  EXPECT_TRUE(h.app.state().try_get<audio::Capture>());
}

// The updater reaches the update host through the program's own HTTP port.
TEST(Setup, HandsTheUpdaterTheProgramsHttpPort) {
  Harness h;
  h.ports.http = std::make_shared<testing::ReadyHttp>();
  ASSERT_TRUE(h.setup());
  const auto transport = h.app.state().try_get<updater::UpdateTransport>();
  ASSERT_TRUE(transport);
  // Compared by pointer: the transport holds the very object set on the platform.
  EXPECT_EQ(transport->http, h.ports.http);
}

TEST(Setup, ATrayFailureIsReturnedAndThePillIsNeitherPlacedNorShown) {
  Harness h;
  h.app.tray_error = "no notification area";
  // The tray's error text comes back unchanged. No window calls at all means the pill was neither
  // sized, moved nor shown, and a running count of 0 means no watcher was started.
  const auto done = h.setup();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no notification area");
  EXPECT_TRUE(h.app.window_calls().empty());
  EXPECT_EQ(h.stop->running.load(), 0) << "no watcher";
  // Everything before the tray is done.
  EXPECT_TRUE(h.app.state().try_get<Engine>() && h.app.state().try_get<audio::Capture>() &&
              h.app.state().try_get<OverlayEnabled>());
  EXPECT_EQ(h.app.shortcuts, std::vector<std::string>{"F4"});
  // One kill: the stale-server step had already run before the tray failed.
  EXPECT_EQ(h.kills().size(), 1u);
}

// One 1920 x 1080 monitor at the origin, used both as the monitor list and as the primary.
const std::vector<Monitor> kOneMonitor = {{{0, 0}, {1920, 1080}}};
// With the default 164 x 52 pill on that monitor, centring gives ((1920 - 164) / 2, (1080 - 52) /
// 2) = (878, 514).
constexpr Position kCentred{878, 514};

// The defaults describe the single monitor as primary and a readable 164 x 52 pill. moved_to is
// the expected move, or none when setup must not move the pill at all.
struct PlacementCase {
  const char* name;
  std::optional<std::string> file = std::nullopt;  // none: no position file
  std::optional<std::vector<Monitor>> monitors = kOneMonitor;
  std::optional<Monitor> primary = kOneMonitor[0];
  bool primary_fails = false;
  std::optional<Size> pill_size = Size{164, 52};
  std::optional<Position> moved_to = std::nullopt;  // none: not moved
};

// A saved x is kept while the 164-wide pill still overlaps a listed monitor by at least one
// column. -50 spans -50 to 114, and 1919 keeps one column inside. -164 ends exactly at 0 and 1920
// starts at the right edge, so both are centred. Text that is not two whole numbers within 32
// bits, joined by one comma, with optional blanks or a single sign, is centred. A position only on
// an unlisted monitor, or an empty list, is centred. No list means no check.
const PlacementCase kPlacements[] = {
    {.name = "a saved position", .file = "100,200", .moved_to = Position{100, 200}},
    {.name = "blanks and a line end", .file = " 100 ,\t200 \r\n", .moved_to = Position{100, 200}},
    {.name = "Unicode blanks", .file = "\u3000100\u00A0,200\u2028", .moved_to = Position{100, 200}},
    {.name = "a plus sign", .file = "+5,7", .moved_to = Position{5, 7}},
    {.name = "partly off the left edge", .file = "-50,10", .moved_to = Position{-50, 10}},
    {.name = "just inside the right edge", .file = "1919,10", .moved_to = Position{1919, 10}},
    {.name = "touching the left edge", .file = "-164,10", .moved_to = kCentred},
    {.name = "touching the right edge", .file = "1920,10", .moved_to = kCentred},
    {.name = "a semicolon", .file = "100;200", .moved_to = kCentred},
    {.name = "a third number", .file = "1,2,3", .moved_to = kCentred},
    {.name = "an empty right side", .file = "100,", .moved_to = kCentred},
    {.name = "an empty file", .file = "", .moved_to = kCentred},
    {.name = "exponent form", .file = "1e3,5", .moved_to = kCentred},
    {.name = "one past the 32-bit range", .file = "2147483648,5", .moved_to = kCentred},
    {.name = "a lone sign", .file = "-,5", .moved_to = kCentred},
    {.name = "two signs", .file = "+-5,7", .moved_to = kCentred},
    {.name = "a blank after the sign", .file = "- 5,7", .moved_to = kCentred},
    {.name = "no file", .moved_to = kCentred},
    {.name = "a monitor unplugged since",
     .file = "-1000,300",
     .monitors = std::vector<Monitor>{{{0, 0}, {1920, 1080}}},
     .moved_to = kCentred},
    {.name = "on a second monitor left of the primary",
     .file = "-1000,300",
     .monitors = std::vector<Monitor>{{{-1920, 0}, {1920, 1080}}, {{0, 0}, {1920, 1080}}},
     .moved_to = Position{-1000, 300}},
    {.name = "no monitor list: unchecked",
     .file = "5000,5000",
     .monitors = std::nullopt,
     .moved_to = Position{5000, 5000}},
    {.name = "an empty monitor list",
     .file = "100,200",
     .monitors = std::vector<Monitor>{},
     .moved_to = kCentred},
    {.name = "centred on a primary monitor elsewhere",
     .primary = Monitor{{1920, -200}, {2560, 1440}},
     .moved_to = Position{1920 + 1198, -200 + 694}},
    {.name = "a monitor smaller than the pill",
     .primary = Monitor{{100, 50}, {100, 40}},
     .moved_to = Position{100, 50}},
    {.name = "an unreadable size counts as 164 x 52",
     .pill_size = std::nullopt,
     .moved_to = kCentred},
    {.name = "the window's own size", .pill_size = Size{201, 101}, .moved_to = Position{859, 489}},
    {.name = "no primary monitor", .primary = std::nullopt},
    {.name = "the primary monitor cannot be read", .primary_fails = true},
};

// Worked centring: on the 2560 x 1440 primary at (1920, -200), the offsets (2560 - 164) / 2 = 1198
// and (1440 - 52) / 2 = 694 are added to its origin. A 201 x 101 pill gives 859.5 and 489.5,
// truncated to 859 and 489. A monitor smaller than the pill yields its own origin, so negative
// offsets become 0. With no primary monitor, or one that cannot be read, no move is made, yet the
// pill is still shown.
TEST(Setup, ThePillIsPlacedFromItsSavedPositionOrCentredThenShownOnTop) {
  for (const PlacementCase& c : kPlacements) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.file) h.write_position(*c.file);
    h.app.monitor_list = c.monitors;
    h.app.primary = c.primary;
    h.app.fail_primary = c.primary_fails;
    h.pill->size = c.pill_size;

    ASSERT_TRUE(h.setup());

    // Every case sizes the pill first, and show and topmost always come last, even when there is
    // no move.
    std::vector<std::string> expected = {"size overlay"};
    if (c.moved_to) {
      expected.push_back("move " + std::to_string(c.moved_to->x) + "," +
                         std::to_string(c.moved_to->y) + " overlay");
    }
    expected.insert(expected.end(), {"show overlay", "topmost overlay"});
    EXPECT_EQ(h.pill_calls(), expected);
    EXPECT_TRUE(h.pill->visible.load());
  }
}

TEST(Setup, AFailedMoveStillShowsThePill) {
  Harness h;
  // The window's operations fail, yet each is still logged and setup goes on to show and raise the
  // pill. There is no position file, so the move goes to the centre, 878,514.
  h.pill->fail_operations = true;
  ASSERT_TRUE(h.setup());
  EXPECT_EQ(h.pill_calls(), (std::vector<std::string>{"size overlay", "move 878,514 overlay",
                                                      "show overlay", "topmost overlay"}));
}

TEST(Setup, TheWatcherKeepsTheShownPillOnTop) {
  Harness h;
  ASSERT_TRUE(h.setup());
  // running reads 1 here; it reads 0 in the tests where no watcher was started.
  EXPECT_EQ(h.stop->running.load(), 1);

  const auto topmost = [&] {
    const auto calls = h.app.window_calls();
    return std::ranges::count(calls, std::string("topmost overlay"));
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The first topmost call comes from setup itself. The others appear only as run_pending executes
  // queued jobs, so the loop pumps them for up to 30 s until three are seen.
  while (topmost() < 3 && std::chrono::steady_clock::now() < deadline) {
    h.app.run_pending();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(topmost(), 3);
}

TEST(Setup, WithoutAPillWindowNothingIsPlacedAndNoWatcherRuns) {
  // No window is added, so setup finds no pill: it makes no window calls and starts no watcher,
  // yet it still builds the tray.
  TempDir dir;
  FakeApp app;
  app.set_data_dir(dir.path());
  auto stop = std::make_shared<WatcherStop>();
  SetupOptions options;
  options.watcher.stop = stop;
  platform::Platform ports;
  ports.processes = std::make_shared<platform::FakeProcessLauncher>();

  ASSERT_TRUE(setup_app(app, ports, options));
  EXPECT_TRUE(app.window_calls().empty());
  EXPECT_EQ(stop->running.load(), 0);
  EXPECT_TRUE(app.tray_spec);
}

}  // namespace
}  // namespace lirra
