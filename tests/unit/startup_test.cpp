/*
 * Checks what happens around the program's run loop. On an exit run event, listening is stopped
 * before the speech server is ended and the runtime lock is freed; other run events are ignored. A
 * second instance brings the dashboard forward unless given the background flag. run hands the
 * program's handlers to a shell runner and ends the process with that runner's code. Death tests
 * cover the handlers, a runner that throws, and a thread still busy when the process ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "audio/capture.h"
#include "engine/engine.h"
#include "engine_support.h"
#include "lib/startup.h"
#include "lib/status_listeners.h"
#include "platform/fake/fake_process.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"

namespace lirra {
namespace {

using shell::FakeApp;
using shell::RunEvent;
using testing::port_is_free;
using Calls = std::vector<std::string>;

const Calls kDashboardShown = {"unminimize main", "show main", "focus main"};

// A running program as far as exit is concerned: a speech server held (a fake process) with the
// runtime lock taken, and the dictation state.
struct RunningProgram : ::testing::Test {
  // A script and a model file are written so the engine can start with the fake launcher and a
  // ready HTTP port; starting takes the runtime lock. listen_to_status is attached before the
  // start, and app.clear() runs last, so each test sees only the events it causes.
  RunningProgram() {
    std::ofstream(dir.path() / "whisper-server") << "#!/bin/sh\n";
    const auto model = dir.write("ggml-base.en.bin", "model");
    engine = std::make_shared<Engine>(app, dir.path(), EnginePorts{launcher, http});
    capture = std::make_shared<audio::Capture>(app, engine, std::make_shared<audio::SharedState>());
    listen_to_status(*capture);
    EXPECT_TRUE(engine->start(model, "base.en"));
    app.state().manage(engine);
    app.state().manage(capture);
    app.clear();
  }
  // Ends the server and frees the lock even when a test did not exit, so the next test finds the
  // port free.
  ~RunningProgram() override { shutdown_engine(*engine); }

  testing::TempDir dir;
  FakeApp app;
  std::shared_ptr<platform::FakeProcessLauncher> launcher =
      std::make_shared<platform::FakeProcessLauncher>();
  std::shared_ptr<testing::ReadyHttp> http = std::make_shared<testing::ReadyHttp>();
  std::shared_ptr<Engine> engine;
  std::shared_ptr<audio::Capture> capture;
};

TEST_F(RunningProgram, ExitStopsListeningThenEndsTheServerAndFreesTheLock) {
  ASSERT_FALSE(port_is_free(engine::kRuntimeLockPort));
  // Setting armed makes the stop produce a status change that can be observed.
  capture->shared->armed = true;

  on_run_event(app, RunEvent::Exit);

  // The status of the stop still shows the server: listening went first.
  EXPECT_EQ(
      app.payloads("lirra://status"),
      std::vector<std::string>{
          R"({"armed":false,"recording":false,"busy":false,"engineRunning":true,"modelId":"base.en"})"});
  EXPECT_FALSE(engine->is_running());
  EXPECT_EQ(launcher->log->killed.size(), 1u);
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort));
}

TEST_F(RunningProgram, EveryOtherRunEventIsIgnored) {
  for (const RunEvent event : {RunEvent::Ready, RunEvent::ExitRequested}) {
    on_run_event(app, event);
  }
  // Neither event emits anything or touches the server or the lock.
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(engine->is_running());
  EXPECT_FALSE(port_is_free(engine::kRuntimeLockPort));
}

TEST(RunEvents, ExitWithNothingRegisteredDoesNothing) {
  FakeApp app;
  // With no Engine or Capture registered, exit has nothing to stop and sends nothing.
  on_run_event(app, RunEvent::Exit);
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.window_calls().empty());
}

TEST(SecondInstance, ShowsTheDashboardUnlessAnArgumentIsExactlyBackground) {
  // Only an argument exactly equal to "--background", in any position, keeps the dashboard hidden.
  // Another case, an attached value, a single dash or a leading blank does not count, and an empty
  // argument list shows the dashboard.
  const struct {
    std::vector<std::string> args;
    bool shows;
  } cases[] = {
      {{"/usr/bin/halvet-lirra"}, true},
      {{}, true},
      {{"/usr/bin/halvet-lirra", "--background"}, false},
      {{"--background", "/usr/bin/halvet-lirra"}, false},
      {{"/usr/bin/halvet-lirra", "--verbose", "--background", "x"}, false},
      {{"/usr/bin/halvet-lirra", "--BACKGROUND"}, true},
      {{"/usr/bin/halvet-lirra", "--background=1"}, true},
      {{"/usr/bin/halvet-lirra", "-background"}, true},
      {{"/usr/bin/halvet-lirra", " --background"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakeApp app;
    app.add_window("main");
    on_second_instance(app, c.args, "/home/someone");
    EXPECT_EQ(app.window_calls(), c.shows ? kDashboardShown : Calls{});
  }
}

// The shell as `run` sees it. The checks run in the death test's child, so their outcome is the
// exit code: the runner's own 42 when every handler is the program's.
int check_handlers(const context::AppContext& context, shell::Handlers handlers) {
  // Each failed check returns its own code from 2 to 9, so an unexpected exit code names the check
  // that failed.
  if (context.identifier != "com.halvet.lirra") return 2;
  if (!handlers.on_shortcut || !handlers.setup || !handlers.on_run_event) return 3;

  FakeApp app;
  app.add_window("main");
  handlers.on_second_instance(app, {"halvet-lirra"}, "/");
  if (app.window_calls() != kDashboardShown) return 4;

  // The quit menu item must ask the app to exit with 0, the dashboard's close must be prevented,
  // and an unknown page command must fail.
  handlers.on_menu_event(app, "overlay_quit");
  if (app.exit_codes != std::vector<int>{0}) return 5;

  shell::WindowEvent close;
  close.kind = shell::WindowEvent::Kind::CloseRequested;
  handlers.on_window_event(app, app.get_window("main"), close);
  if (!close.prevent_close) return 6;

  if (handlers.invoke(app, shell::PageCall{"no_such_command", "{}", nullptr, nullptr})) return 7;

  // No pill window: setup starts no watcher that could outlive this app.
  if (!handlers.setup(app)) return 8;
  if (!app.state().try_get<audio::Capture>() || app.shortcuts != std::vector<std::string>{"F4"})
    return 9;
  // Pressing F4 and exiting run last; reaching return 42 shows that both returned.
  handlers.on_shortcut(app, "F4", shell::ShortcutState::Pressed);
  handlers.on_run_event(app, RunEvent::Exit);
  return 42;
}

// Only the process launcher is set, to a FakeProcessLauncher, so nothing run starts launches a
// real program.
platform::Platform fake_ports() {
  platform::Platform ports;
  ports.processes = std::make_shared<platform::FakeProcessLauncher>();
  return ports;
}

TEST(RunDeathTest, EndsTheProcessWithTheShellsExitCode) {
  // The threadsafe style re-executes the test binary for the child instead of forking a process
  // that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run(check_handlers, fake_ports()), ::testing::ExitedWithCode(42), "");
}

// A library that a thread of the program is still using when the program ends: its global state
// goes with the library's destructor. The thread gives up with 3 as soon as it sees it gone.
struct LibraryState {
  std::atomic<bool> alive{true};
  ~LibraryState() {
    alive = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

LibraryState& library_state() {
  static LibraryState state;
  return state;
}

TEST(RunDeathTest, ThreadsStillAtWorkAreNotRunOverByTheEndOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The 200 ms sleep in ~LibraryState gives the spinning thread time to see alive turn false and
  // leave with 3. Exit code 0 therefore shows that the process ended with the runner's code
  // without running that destructor.
  const ShellRunner busy_thread_at_exit = [](const context::AppContext&, shell::Handlers) {
    LibraryState& state = library_state();
    std::thread([&state] {
      for (;;) {
        if (!state.alive) std::_Exit(3);
      }
    }).detach();
    return 0;
  };
  EXPECT_EXIT(run(busy_thread_at_exit, fake_ports()), ::testing::ExitedWithCode(0), "");
}

TEST(RunDeathTest, AShellThatCannotBeBuiltIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ShellRunner broken = [](const context::AppContext&, shell::Handlers) -> int {
    throw std::runtime_error("the display is gone");
  };
  // The regex anchors the whole error output: one line, a fixed prefix, the exception text and a
  // newline. The exit code must be 1.
  EXPECT_EXIT(run(broken, fake_ports()), ::testing::ExitedWithCode(1),
              "^error while building Halvet Lirra: the display is gone\n$");
}

}  // namespace
}  // namespace lirra
