// The real whisper-server (built by scripts/fetch-engine from the whisper.cpp source) with one of
// that project's small test models, which load without weights and answer every request with
// empty text. Skipped, with the command that makes one, when no server has been built.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/status_event.h"
#include "audio/worker.h"
#include "child_process.h"
#include "commands/commands.h"
#include "engine/engine.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/linux/adapters.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
using testing::port_is_free;
using testing::TempDir;

constexpr const char* kModelId = "tiny.en";

// Where scripts/fetch-engine keeps the source it built from: the test models come with it.
std::filesystem::path engine_cache() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = cache != nullptr && cache[0] == '/' ? cache
                                     : home != nullptr ? std::filesystem::path(home) / ".cache"
                                                       : "/nonexistent";
  return base / "halvet-lirra" / "engine";
}

const std::filesystem::path kServer = LIRRA_REAL_SERVER;
const std::filesystem::path kTestModel =
    engine_cache() / "whisper.cpp-1.7.5" / "models" / "for-tests-ggml-tiny.en.bin";

bool process_exists(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServer) || !std::filesystem::exists(kTestModel)) {
      GTEST_SKIP() << "no whisper-server built from the whisper.cpp source (looked for " << kServer
                   << " and " << kTestModel
                   << "); run scripts/fetch-engine --from <whisper.cpp-1.7.5 source archive>";
    }
    std::filesystem::copy_file(kServer, folder_.path() / "whisper-server");
    engine_ =
        std::make_shared<Engine>(app_, folder_.path(),
                                 EnginePorts{platform::linux_adapters::make_process_launcher(),
                                             platform::linux_adapters::make_http_client()});
  }

  void TearDown() override {
    if (engine_) shutdown_engine(*engine_);
  }

  // The pid of the server this test's engine started.
  pid_t server_pid() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", ec) ==
          folder_.path() / "whisper-server") {
        return std::stoi(entry.path().filename().string());
      }
    }
    return -1;
  }

  shell::FakeApp app_;
  TempDir folder_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(RealEngineTest, StartsTheServerWhichAnswersReadinessAndStopsIt) {
  ASSERT_TRUE(port_is_free(engine::kRuntimeLockPort));
  const auto started = engine_->start(kTestModel, kModelId);
  ASSERT_TRUE(started) << started.error();
  // An empty POST answers 200 with an error object, which counts as ready.
  EXPECT_EQ(app_.payloads("lirra://engine-phase"),
            (std::vector<std::string>{R"({"modelId":"tiny.en","phase":"loading","message":null})",
                                      R"({"modelId":"tiny.en","phase":"ready","message":null})"}));
  EXPECT_EQ(engine_->model_id(), kModelId);
  const pid_t pid = server_pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(port_is_free(engine::kServerPort));
  EXPECT_FALSE(port_is_free(engine::kRuntimeLockPort)) << "the runtime lock is held";

  // The stop command, as the pages call it.
  app_.state().manage(engine_);
  app_.state().manage(
      std::make_shared<audio::Capture>(app_, engine_, std::make_shared<audio::SharedState>()));
  commands::stop_engine(app_);
  EXPECT_TRUE(testing::eventually([&] { return !process_exists(pid); })) << "the server ended";
  EXPECT_TRUE(port_is_free(engine::kServerPort));
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort));
  EXPECT_FALSE(engine_->model_id());
}

TEST_F(RealEngineTest, APhraseReachesTheServerWhoseEmptyAnswerIsNoSpeech) {
  const auto started = engine_->start(kTestModel, kModelId);
  ASSERT_TRUE(started) << started.error();
  auto shared = std::make_shared<audio::SharedState>();
  auto keyboards = std::make_shared<platform::FakeKeyboardFactory>();
  auto clipboard = std::make_shared<platform::FakeClipboard>();
  auto [sender, receiver] = make_channel<audio::Segment>();
  std::thread worker(
      audio::transcription_worker, std::move(receiver), std::ref(app_), engine_, shared,
      audio::WorkerPorts{platform::linux_adapters::make_http_client(), keyboards, clipboard,
                         [this](const audio::Status& status) { audio::emit_status(app_, status); }},
      audio::WorkerTimings{});
  app_.clear();

  audio::Segment phrase{std::vector<float>(48000), 48000};  // one second of a quiet tone
  for (std::size_t k = 0; k < phrase.samples.size(); ++k) {
    phrase.samples[k] = 0.05f * static_cast<float>((k % 110) < 55 ? 1 : -1);
  }
  ASSERT_TRUE(sender.send(std::move(phrase)));
  ASSERT_TRUE(app_.wait_for_events("lirra://status", 2));
  sender = audio::PhraseSender();
  worker.join();

  EXPECT_EQ(app_.payloads("lirra://log"),
            std::vector<std::string>{
                R"("Engine returned no speech (too quiet, or only background noise).")"});
  EXPECT_TRUE(app_.payloads("lirra://transcript").empty());
  EXPECT_TRUE(keyboards->log->events().empty()) << "nothing is delivered";
}

// A server left from an earlier run (no runtime lock held) is ended by the stale-server kill the
// program runs at start-up, and its port is free afterwards.
TEST_F(RealEngineTest, AServerLeftFromAnEarlierRunIsEnded) {
  testing::ChildProcess stale({(folder_.path() / "whisper-server").string(), "-m",
                               kTestModel.string(), "--host", "127.0.0.1", "--port",
                               std::to_string(engine::kServerPort)});
  ASSERT_TRUE(testing::eventually([&] { return !port_is_free(engine::kServerPort); }, 30s))
      << "the stale server listens";

  platform::linux_adapters::make_process_launcher()->kill_all_named(engine::kServerExecutable);
  stale.wait();
  ASSERT_TRUE(stale.ended());
  EXPECT_EQ(stale.signal_number(), SIGKILL);
  EXPECT_TRUE(port_is_free(engine::kServerPort));

  // The program's own start then works on the freed port.
  const auto started = engine_->start(kTestModel, kModelId);
  EXPECT_TRUE(started) << started.error();
}

}  // namespace
}  // namespace lirra
