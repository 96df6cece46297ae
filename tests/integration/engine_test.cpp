/*
 * Starts, replaces, stops and shuts down the transcription engine against the test speech server
 * from ServerFolder, launched as a real child process, and checks the phase events the fake app
 * receives, whether the runtime lock port is held, and which server processes are still present
 * under /proc. Each test makes its engine through make_engine, and TearDown shuts it down so that
 * no child or lock outlives a test. Environment variables read by the test server choose its
 * answer status and delay its readiness, and tests that must run a wait to its end pass
 * quick_timings instead of the default timings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "audio/capture.h"
#include "engine/engine.h"
#include "engine_support.h"
#include "platform/linux/adapters.h"
#include "platform/net.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
using shell::FakeApp;
using testing::port_is_free;
using testing::quick_timings;
using testing::ScopedEnv;
using testing::ServerFolder;

constexpr const char* kPhase = "lirra://engine-phase";

// The message argument is inserted as raw JSON, so text has to be wrapped with quoted() first;
// phase("base.en", "loading") gives {"modelId":"base.en","phase":"loading","message":null}.
std::string phase(const std::string& model, const std::string& name,
                  const std::string& message_json = "null") {
  return R"({"modelId":")" + model + R"(","phase":")" + name + R"(","message":)" + message_json +
         "}";
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool process_exists(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (engine_) shutdown_engine(*engine_);
  }

  // A second call replaces engine_, so a test that makes several engines shuts down each one
  // itself and TearDown shuts down only the last.
  Engine& make_engine(EngineTimings timings = {}) {
    engine_ = std::make_shared<Engine>(
        app_, folder_.dir.path(),
        EnginePorts{launcher_, platform::linux_adapters::make_http_client()}, timings);
    return *engine_;
  }

  // The pid of the held server, found through the processes named like it.
  int server_pid() {
    // Each /proc entry whose exe link resolves to the server executable belongs to a held server;
    // entries whose link cannot be read set ec and are skipped, and -1 means that none was found.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe == std::filesystem::canonical(folder_.executable)) {
        return std::stoi(entry.path().filename().string());
      }
    }
    return -1;
  }

  FakeApp app_;
  ServerFolder folder_;
  std::shared_ptr<platform::ProcessLauncher> launcher_ =
      platform::linux_adapters::make_process_launcher();
  std::shared_ptr<Engine> engine_;
};

TEST_F(EngineTest, StartsReportsReadyAndShortcutsTheSameModel) {
  Engine& engine = make_engine();
  auto capture =
      std::make_shared<audio::Capture>(app_, engine_, std::make_shared<audio::SharedState>());

  ASSERT_TRUE(engine.start(folder_.model, "base.en"));
  // A start reports loading and then ready, and the capture's status shows the engine running with
  // this model.
  EXPECT_EQ(app_.payloads(kPhase),
            (std::vector<std::string>{phase("base.en", "loading"), phase("base.en", "ready")}));
  EXPECT_EQ(
      capture->status().serialize(),
      R"({"armed":false,"recording":false,"busy":false,"engineRunning":true,"modelId":"base.en"})");
  EXPECT_FALSE(port_is_free(engine::kRuntimeLockPort));

  app_.clear();
  // Starting the model that is already running does nothing and sends no event.
  ASSERT_TRUE(engine.start(folder_.model, "base.en"));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(EngineTest, AnotherModelReplacesTheRunningServer) {
  Engine& engine = make_engine();
  ASSERT_TRUE(engine.start(folder_.model, "base.en"));
  const int first = server_pid();
  ASSERT_GT(first, 0);

  app_.clear();
  ASSERT_TRUE(engine.start(folder_.model, "small"));
  // The old server process must be gone before the new one is reported ready.
  EXPECT_FALSE(process_exists(first));
  EXPECT_GT(server_pid(), 0);
  EXPECT_EQ(engine.model_id(), "small");
  EXPECT_EQ(app_.payloads(kPhase),
            (std::vector<std::string>{phase("small", "loading"), phase("small", "ready")}));
}

TEST_F(EngineTest, HeldRuntimeLockMeansAnotherCopyIsRunning) {
  // Holding the lock port plays another copy of the program, so the start has to retry the lock
  // and then give up.
  auto other_copy = platform::bind_loopback(engine::kRuntimeLockPort);
  ASSERT_TRUE(other_copy.listener);
  EngineTimings timings = quick_timings();
  Engine& engine = make_engine(timings);

  const auto began = std::chrono::steady_clock::now();
  auto started = engine.start(folder_.model, "base.en");
  const auto waited = std::chrono::steady_clock::now() - began;

  const std::string message =
      "Another Halvet Lirra is already running on this machine. Close it first — only one Lirra "
      "can dictate at a time.";
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), message);
  // The start sleeps between attempts but not after the last one, so it waits at least
  // lock_attempts - 1 delays.
  EXPECT_GE(waited, (timings.lock_attempts - 1) * timings.lock_retry_delay);
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(app_.payloads(kPhase),
            (std::vector<std::string>{phase("base.en", "loading"),
                                      phase("base.en", "error", quoted(message))}));
}

TEST_F(EngineTest, MissingExecutableFailsAfterStoppingTheOldServer) {
  Engine& engine = make_engine();
  ASSERT_TRUE(engine.start(folder_.model, "base.en"));
  const int first = server_pid();
  // The old server keeps running after its executable is removed; the start of another model has
  // to stop it before it finds out that the file is missing.
  std::filesystem::remove(folder_.executable);

  auto started = engine.start(folder_.model, "small");
  ASSERT_FALSE(started);
  const std::string prefix =
      "Transcription engine not found at " + folder_.executable.string() + ". ";
  EXPECT_EQ(started.error().substr(0, prefix.size()), prefix);
  EXPECT_NE(started.error().find("scripts/fetch-engine"), std::string::npos);
  EXPECT_FALSE(process_exists(first));
  EXPECT_FALSE(engine.is_running());
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort)) << "a failed start releases the lock";
  EXPECT_FALSE(engine::binary_present(folder_.dir.path()));
}

TEST_F(EngineTest, MissingModelFileFails) {
  Engine& engine = make_engine();
  EXPECT_TRUE(engine::binary_present(folder_.dir.path()));
  const auto missing = folder_.dir.path() / "ggml-missing.bin";
  auto started = engine.start(missing, "tiny");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Model file not found: " + missing.string());
  EXPECT_FALSE(engine.is_running());
}

TEST_F(EngineTest, ForeignServerAnswering404IsNotTheEngine) {
  auto foreign = launcher_->start(
      {folder_.executable, folder_.dir.path(), {"--port", "5292", "--status", "404"}});
  ASSERT_TRUE(foreign);
  // Wait until the foreign server answers, so the engine's own child cannot take the port.
  auto http = platform::linux_adapters::make_http_client();
  platform::HttpRequest probe;
  probe.url = engine::kInferenceUrl;
  // Up to 100 probes 20 ms apart, about 2 s, until the foreign server answers anything.
  for (int i = 0; i < 100 && !http->perform(probe); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  Engine& engine = make_engine(quick_timings());

  auto started = engine.start(folder_.model, "base.en");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Another process is holding http://127.0.0.1:5292 and isn't the transcription engine. "
            "Close whatever is using that port and try again.");
  foreign.value()->kill_and_wait();
}

TEST_F(EngineTest, AnyAnswerButNotFoundMeansReady) {
  for (const char* status : {"400", "500"}) {
    SCOPED_TRACE(status);
    // Any answer other than 404 shows that the engine's own server is listening, even a 400 or a
    // 500.
    ScopedEnv env("TEST_SPEECH_SERVER_STATUS", status);
    Engine& engine = make_engine(quick_timings());
    EXPECT_TRUE(engine.start(folder_.model, "base.en"));
    shutdown_engine(engine);
  }
}

TEST_F(EngineTest, StopDuringTheReadinessWaitEndsTheStart) {
  // A readiness delay of 20 s is longer than the default probing, so only the shutdown can end
  // this start.
  ScopedEnv env("TEST_SPEECH_SERVER_READY_DELAY_MS", "20000");
  Engine& engine = make_engine();  // the program's 60 probes: only the stop can end this start
  auto start =
      std::async(std::launch::async, [&] { return engine.start(folder_.model, "base.en"); });
  ASSERT_TRUE(app_.wait_for_events(kPhase, 1));
  while (!engine.is_running()) std::this_thread::sleep_for(10ms);
  const int pid = server_pid();

  shutdown_engine(engine);
  auto started = start.get();

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "whisper-server exited during startup.");
  EXPECT_EQ(app_.payloads(kPhase).back(),
            phase("base.en", "error", quoted("whisper-server exited during startup.")));
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(EngineTest, AStopBeforeTheServerIsLaunchedEndsTheStartWithoutOne) {
  auto other_copy = platform::bind_loopback(engine::kRuntimeLockPort);
  ASSERT_TRUE(other_copy.listener);
  EngineTimings timings = quick_timings();
  // With 1000 attempts the start is still waiting for the lock when the shutdown comes.
  timings.lock_attempts = 1000;  // the start waits for the lock until the test lets it go
  Engine& engine = make_engine(timings);
  auto start =
      std::async(std::launch::async, [&] { return engine.start(folder_.model, "base.en"); });
  ASSERT_TRUE(app_.wait_for_events(kPhase, 1));

  shutdown_engine(engine);  // as the program does when it quits
  // The lock is released only after the shutdown, so a start that went on would take it and launch
  // a server, which the last check would see.
  other_copy.listener.reset();
  auto started = start.get();

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "whisper-server exited during startup.");
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(server_pid(), -1) << "no server was launched";
}

TEST_F(EngineTest, ServerThatNeverAnswersStaysHeldUntilShutdown) {
  // A delay of 60 s is longer than the quick readiness wait, so the start gives up while the
  // server is still loading.
  ScopedEnv env("TEST_SPEECH_SERVER_READY_DELAY_MS", "60000");
  Engine& engine = make_engine(quick_timings());

  auto started = engine.start(folder_.model, "base.en");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "whisper-server did not become ready in time.");
  const int pid = server_pid();
  EXPECT_TRUE(process_exists(pid));
  EXPECT_TRUE(engine.is_running());
  EXPECT_EQ(engine.model_id(), "base.en");
  // The failed start releases the lock but keeps the server, which shutdown_engine later ends.
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort));

  app_.clear();
  EXPECT_TRUE(engine.start(folder_.model, "base.en")) << "the same model counts as running";
  EXPECT_TRUE(app_.events().empty());

  shutdown_engine(engine);
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(engine.model_id(), std::nullopt);
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort));
}

TEST_F(EngineTest, StopWithNothingHeldChangesNothing) {
  Engine& engine = make_engine();
  // Neither a stop nor a shutdown of an engine that holds nothing sends an event.
  engine.stop();
  shutdown_engine(engine);
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(engine.model_id(), std::nullopt);
  EXPECT_TRUE(app_.events().empty());
}

}  // namespace
}  // namespace lirra
