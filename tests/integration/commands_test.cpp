/*
 * Integration tests that drive the dictation commands by name through commands::invoke_handler.
 * They run against a real speech-server process launched from a test folder, with fake microphone,
 * speakers and shell. Each test first builds the engine and capture with start_program, then sends
 * JSON arguments and checks three things: the answer text, the status events the capture
 * publishes, and the engine-phase events. invoke hands back the shared future that the handler's
 * callback fulfils, so a test can act while a command is still pending; call blocks on that
 * future. Teardown shuts down the runtime, then listening, then the server, and then waits for cue
 * playback to go idle.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "audio/capture.h"
#include "audio/status_event.h"
#include "commands/dispatcher.h"
#include "context/context.h"
#include "engine_support.h"
#include "lib/status_listeners.h"
#include "platform/fake/fake_audio_input.h"
#include "platform/fake/fake_audio_output.h"
#include "platform/fake/fake_endpoint_volume.h"
#include "platform/linux/adapters.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"
#include "util/json.h"
#include "util/runtime.h"

namespace lirra {

// Defines both embedded tables as empty spans for this test binary.
std::span<const context::PageFile> context::embedded_pages() { return {}; }
std::span<const std::string_view> context::embedded_script_hashes() { return {}; }

namespace {

using namespace std::chrono_literals;
using Answer = Result<std::string>;
using shell::FakeApp;
using testing::ScopedEnv;
using testing::ServerFolder;
using testing::TempDir;

// Event name of the engine's start phases; phases() parses each payload as JSON with a "phase"
// field and, for an error, a "message".
constexpr const char* kPhase = "lirra://engine-phase";

// Turns a result into one comparable string: the value itself, or the error prefixed with "!", so
// an error "unknown model: X" reads "!unknown model: X".
std::string text_of(const Answer& answer) { return answer ? answer.value() : "!" + answer.error(); }

// Builds the exact status JSON text with recording and busy fixed at false; the key order must
// match what is published, and a null model_id writes JSON null, e.g. status_json(false, false,
// nullptr) ends in "modelId":null}.
std::string status_json(bool armed, bool engine_running, const char* model_id) {
  return std::string(R"({"armed":)") + (armed ? "true" : "false") +
         R"(,"recording":false,"busy":false,"engineRunning":)" +
         (engine_running ? "true" : "false") + R"(,"modelId":)" +
         (model_id ? std::string("\"") + model_id + "\"" : "null") + "}";
}

// The dictation state of a running program, with the test speech server as its speech server and
// fakes for the microphone and the speakers.
class CommandsTest : public ::testing::Test {
 protected:
  // Leaves one downloaded model, base.en, under the app data directory, and one mono 16 kHz float
  // microphone as the default input; cue timing on the output is scaled by 0.01.
  CommandsTest() {
    app_.set_data_dir(home_.path() / "com.halvet.lirra");
    std::filesystem::create_directories(models_);
    std::ofstream(models_ / "ggml-base.en.bin") << "model";
    microphone_->set_config({1, 16000, platform::SampleFormat::F32});
    input_->set_devices({microphone_});
    input_->set_default(microphone_);
    output_->set_devices({{"speaker", "Speaker"}}, 0);
    output_->set_time_scale(0.01);
  }

  // Each step runs only for what the test created; try_get yields nothing when no runtime was
  // registered.
  ~CommandsTest() override {
    if (const auto runtime = app_.state().try_get<Runtime>()) runtime->shutdown();
    if (capture_) capture_->stop_listening();
    if (engine_) shutdown_engine(*engine_);
    output_->wait_until_idle();
  }

  // Built after any environment the test sets for the speech server.
  void start_program(int probe_attempts = 20) {
    // probe_attempts bounds the engine's readiness checks, so tests expecting a failure pass fewer
    // and a test needing a long pending start passes more.
    engine_ =
        std::make_shared<Engine>(app_, folder_.dir.path(),
                                 EnginePorts{platform::linux_adapters::make_process_launcher(),
                                             platform::linux_adapters::make_http_client()},
                                 testing::quick_timings(probe_attempts));
    platform::Platform ports;
    ports.audio_input = input_;
    ports.audio_output = output_;
    ports.endpoint_volume = std::make_shared<platform::FakeEndpointVolumeProvider>();
    capture_ = std::make_shared<audio::Capture>(
        app_, engine_, std::make_shared<audio::SharedState>(), audio::PhraseSender{}, ports);
    listen_to_status(*capture_);
    // Registered in the app state because command handlers receive only the app and look the
    // engine, capture and context up from it.
    app_.state().manage(engine_);
    app_.state().manage(capture_);
    app_.state().manage(std::make_shared<context::AppContext>(context::build_context()));
  }

  std::shared_future<Answer> invoke(const std::string& name, const std::string& args = "{}") {
    // The promise is held by the callback, so it lives until the handler answers, which may happen
    // after invoke has returned.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future().share();
    const bool handled = commands::invoke_handler(
        app_,
        {name, args, nullptr, [promise](Answer result) { promise->set_value(std::move(result)); }});
    // When no handler takes the name, the future never resolves and call reports "(no answer)"
    // after its 60 s wait.
    EXPECT_TRUE(handled) << name;
    return answer;
  }

  // Waits for the answer, however the command runs.
  std::string call(const std::string& name, const std::string& args = "{}") {
    auto answer = invoke(name, args);
    // A command that never answers yields "(no answer)" instead of blocking the test forever.
    if (answer.wait_for(60s) != std::future_status::ready) return "(no answer)";
    return text_of(answer.get());
  }

  std::string start_engine(const std::string& model_id) {
    return call("start_engine", R"({"modelId":")" + model_id + R"("})");
  }

  void set_model_setting(const std::string& model_id) {
    // Copies the whole current config, changes only model_id and sends it through set_config,
    // whose success answer is the text "null".
    audio::Config config = capture_->shared->config_snapshot();
    config.model_id = model_id;
    ASSERT_EQ(call("set_config", R"({"config":)" + config.serialize() + "}"), "null");
  }

  // Status payloads in publish order; app_.clear() empties them between steps.
  std::vector<std::string> statuses() const { return app_.payloads(audio::kStatusEvent); }
  std::vector<Json> phases() const {
    std::vector<Json> out;
    for (const auto& payload : app_.payloads(kPhase)) out.push_back(Json::parse(payload));
    return out;
  }

  TempDir home_;
  // Declared after home_, and members initialize in declaration order, so home_ exists when this
  // path is built.
  std::filesystem::path models_ = home_.path() / "com.halvet.lirra" / "models";
  FakeApp app_;
  ServerFolder folder_;
  std::shared_ptr<platform::FakeAudioInput> input_ = std::make_shared<platform::FakeAudioInput>();
  std::shared_ptr<platform::FakeInputDevice> microphone_ =
      std::make_shared<platform::FakeInputDevice>("Mic");
  std::shared_ptr<platform::FakeAudioOutput> output_ =
      std::make_shared<platform::FakeAudioOutput>();
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<audio::Capture> capture_;
};

TEST_F(CommandsTest, StartEngineNeedsACatalogueModelThatIsDownloaded) {
  start_program();
  // Ids are case-sensitive: Base.en is not in the catalogue, and tiny.en is in it but has no file.
  EXPECT_EQ(start_engine("Base.en"), "!unknown model: Base.en");
  EXPECT_EQ(start_engine("tiny.en"), "!Model 'tiny.en' isn't downloaded yet.");
  EXPECT_TRUE(phases().empty()) << "no server start was attempted";
  EXPECT_TRUE(statuses().empty());
  EXPECT_FALSE(engine_->is_running());
}

TEST_F(CommandsTest, StartEngineNamesTheRunningModelInTheSettings) {
  start_program();
  set_model_setting("small");
  ASSERT_EQ(start_engine("base.en"), "null");
  EXPECT_EQ(capture_->shared->config_snapshot().model_id, "base.en");
  // A successful start rewrites the setting from small to base.en and publishes one status: engine
  // running, not armed.
  EXPECT_EQ(statuses(), std::vector<std::string>{status_json(false, true, "base.en")});
  ASSERT_EQ(phases().size(), 2u);
  EXPECT_EQ(phases()[1]["phase"], "ready");

  // A changed model setting does not touch the running server.
  set_model_setting("tiny.en");
  EXPECT_EQ(call("status"), status_json(false, true, "base.en"));

  // The same model again: the server is already there, and the setting still follows it.
  ASSERT_EQ(start_engine("base.en"), "null");
  EXPECT_EQ(phases().size(), 2u) << "no second start";
  EXPECT_EQ(capture_->shared->config_snapshot().model_id, "base.en");
  EXPECT_EQ(statuses().size(), 2u) << "one status event per successful start";
}

TEST_F(CommandsTest, ListeningFallsBackToADownloadedModelAndTheSettingsShowIt) {
  start_program();
  set_model_setting("small");  // not downloaded; base.en is
  ASSERT_EQ(call("start_listening"), "null");
  EXPECT_EQ(Json::parse(call("get_config"))["modelId"], "base.en");
  EXPECT_EQ(engine_->model_id(), "base.en");
}

TEST_F(CommandsTest, AFailedServerStartLeavesTheSettingsAndSendsNoStatus) {
  // Set before start_program launches anything; six probe attempts keep the expected failure
  // short.
  ScopedEnv exits("TEST_SPEECH_SERVER_EXIT_IMMEDIATELY", "1");
  start_program(6);
  set_model_setting("tiny.en");

  const std::string rejection = start_engine("base.en");
  // rfind('!', 0) == 0 checks that the answer begins with "!", i.e. is an error.
  ASSERT_EQ(rejection.rfind('!', 0), 0u) << rejection;
  const auto events = phases();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["phase"], "error");
  // The command's error text equals the message of the last error phase.
  EXPECT_EQ("!" + events.back()["message"].get<std::string>(), rejection);
  EXPECT_EQ(capture_->shared->config_snapshot().model_id, "tiny.en");
  EXPECT_TRUE(statuses().empty());
}

TEST_F(CommandsTest, StopEngineSendsTwoStatusEvents) {
  start_program();
  ASSERT_EQ(call("start_listening"), "null");
  ASSERT_TRUE(capture_->shared->armed.load());
  // Drops the events of the start so the checks below see only those of stop_engine.
  app_.clear();

  EXPECT_EQ(call("stop_engine"), "null");
  // The first status has listening off with the server still up; the second has the server down
  // and no model.
  EXPECT_EQ(statuses(), (std::vector<std::string>{status_json(false, true, "base.en"),
                                                  status_json(false, false, nullptr)}));
  EXPECT_FALSE(microphone_->playing());
  EXPECT_EQ(capture_->shared->config_snapshot().model_id, "base.en") << "the setting stays";

  app_.clear();
  EXPECT_EQ(call("stop_engine"), "null") << "with nothing running";
  EXPECT_EQ(statuses(), (std::vector<std::string>{status_json(false, false, nullptr),
                                                  status_json(false, false, nullptr)}));
}

TEST_F(CommandsTest, StopEngineDuringAStartMakesThatStartFail) {
  ScopedEnv slow("TEST_SPEECH_SERVER_READY_DELAY_MS", "60000");
  // The ready delay keeps the server from answering, so the start is still pending when
  // stop_engine runs.
  start_program(600);  // about 30 s of probing: far longer than the test waits

  const auto start = invoke("start_engine", R"({"modelId":"base.en"})");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // is_running turns true once the process is launched, before readiness, which the still-pending
  // future below confirms.
  while (!engine_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(engine_->is_running()) << "the server process was started";
  // wait_for(0s) only peeks at the future without blocking.
  EXPECT_NE(start.wait_for(0s), std::future_status::ready) << "still waiting for readiness";

  EXPECT_EQ(call("stop_engine"), "null");
  ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(text_of(start.get()), "!whisper-server exited during startup.");
  EXPECT_EQ(statuses(), (std::vector<std::string>{status_json(false, true, "base.en"),
                                                  status_json(false, false, nullptr)}))
      << "only stop_engine's two: the starting server is held, then gone";
}

}  // namespace
}  // namespace lirra
