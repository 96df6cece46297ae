/*
 * Integration tests for starting listening, for Capture's stop and recording flags, and for the
 * global-shortcut handling. They run against a real speech-server process with fake audio input,
 * output and endpoint volume. make builds the engine and capture and registers both in the app
 * state, where start_listening and on_global_shortcut find them through the app. SetUp creates the
 * phrase channel first, so make can move the sending end into the capture while phrases_ keeps the
 * receiving end. Tests may change timings_ before a start, and they check the armed and recording
 * flags, status and log events, and the cue plays counted by the fake output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/controller.h"
#include "audio/status_event.h"
#include "lib/status_listeners.h"
#include "platform/fake/fake_audio_input.h"
#include "platform/fake/fake_audio_output.h"
#include "platform/fake/fake_endpoint_volume.h"
#include "platform/linux/adapters.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"
#include "util/json.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
using audio::ShortcutState;
using platform::FakeAudioInput;
using platform::FakeInputDevice;
using shell::FakeApp;
using testing::ServerFolder;
using testing::TempDir;

// Event name of log lines; logs() parses each payload as a JSON string.
constexpr const char* kLog = "lirra://log";

// An input whose device look-up never comes back until the test ends: a microphone that does
// not answer.
class StalledAudioInput : public platform::AudioInput {
 public:
  // Releasing here wakes any thread still blocked in default_input_device before the mutex and
  // condition variable are destroyed.
  ~StalledAudioInput() override { release(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Listing devices answers at once with none; only the default-device look-up stalls.
  Result<std::vector<std::shared_ptr<platform::InputDevice>>> input_devices() override {
    return std::vector<std::shared_ptr<platform::InputDevice>>{};
  }
  std::shared_ptr<platform::InputDevice> default_input_device() override {
    std::unique_lock lock(mutex_);
    // The predicate form also returns at once when release ran before the wait, and ignores
    // spurious wakeups.
    changed_.wait(lock, [&] { return released_; });
    // Even once released, it reports no device.
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

class ControllerTest : public ::testing::Test {
 protected:
  // Unlike the commands tests, the model file is written through download; a start waits up to 5 s
  // for the microphone, and the supervisor's short intervals make its checks and retries quick.
  ControllerTest() {
    app_.set_data_dir(home_.path() / "com.halvet.lirra");
    std::filesystem::create_directories(models_);
    download("ggml-base.en.bin");
    microphone_->set_config({1, 16000, platform::SampleFormat::F32});
    input_->set_devices({microphone_});
    input_->set_default(microphone_);
    output_->set_devices({{"speaker", "Speaker"}}, 0);
    output_->set_time_scale(0.05);
    timings_.microphone_wait = 5s;
    timings_.supervisor.monitor_interval = 20ms;
    timings_.supervisor.retry_step = 10ms;
  }

  // Stops listening before shutting the server down, then waits for cue playback to go idle.
  ~ControllerTest() override {
    if (capture_) capture_->stop_listening();
    if (engine_) shutdown_engine(*engine_);
    output_->wait_until_idle();
  }

  // The file name decides the model, e.g. ggml-tiny.en.bin makes tiny.en count as downloaded.
  void download(const std::string& file) { std::ofstream(models_ / file) << "model"; }

  // A given input replaces the fake one, as the stalled-microphone test does. phrase_sender_ is
  // moved into the capture, so make is called once per test.
  audio::Capture& make(std::shared_ptr<platform::AudioInput> input = nullptr) {
    // The stand-in server is a real process; a sanitizer build of it on a busy machine can take
    // a second or more to listen, and no case here waits for a start to time out.
    EngineTimings quick;
    // 100 probes 50 ms apart allow about 5 s for the server to start listening.
    quick.probe_attempts = 100;
    quick.probe_interval = 50ms;
    engine_ =
        std::make_shared<Engine>(app_, folder_.dir.path(),
                                 EnginePorts{platform::linux_adapters::make_process_launcher(),
                                             platform::linux_adapters::make_http_client()},
                                 quick);
    platform::Platform ports;
    ports.audio_input = input ? input : input_;
    ports.audio_output = output_;
    ports.endpoint_volume = endpoints_;
    capture_ = std::make_shared<audio::Capture>(
        app_, engine_, std::make_shared<audio::SharedState>(), std::move(phrase_sender_), ports);
    listen_to_status(*capture_);
    app_.state().manage(engine_);
    app_.state().manage(capture_);
    return *capture_;
  }

  // Applies the mode straight through Capture::apply_config, without a command.
  void set_mode(audio::Mode mode) {
    audio::Config config = capture_->shared->config_snapshot();
    config.mode = mode;
    capture_->apply_config(config);
  }

  std::vector<Json> statuses() const {
    std::vector<Json> out;
    for (const auto& p : app_.payloads(audio::kStatusEvent)) out.push_back(Json::parse(p));
    return out;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& p : app_.payloads(kLog)) out.push_back(Json::parse(p).get<std::string>());
    return out;
  }

  TempDir home_;
  std::filesystem::path models_ = home_.path() / "com.halvet.lirra" / "models";
  FakeApp app_;
  ServerFolder folder_;
  std::shared_ptr<FakeAudioInput> input_ = std::make_shared<FakeAudioInput>();
  std::shared_ptr<FakeInputDevice> microphone_ = std::make_shared<FakeInputDevice>("Mic");
  std::shared_ptr<platform::FakeAudioOutput> output_ =
      std::make_shared<platform::FakeAudioOutput>();
  std::shared_ptr<platform::FakeEndpointVolumeProvider> endpoints_ =
      std::make_shared<platform::FakeEndpointVolumeProvider>();
  audio::PhraseSender phrase_sender_;
  audio::PhraseReceiver phrases_;
  audio::ListeningTimings timings_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<audio::Capture> capture_;

 public:
  // Runs after construction and before each test body, so the channel exists before make moves its
  // sender.
  void SetUp() override { std::tie(phrase_sender_, phrases_) = make_channel<audio::Segment>(); }
};

TEST_F(ControllerTest, StartsOnceAndASecondStartOnlyFollowsTheModel) {
  audio::Capture& capture = make();
  ASSERT_TRUE(audio::start_listening(app_, timings_));
  EXPECT_TRUE(capture.shared->armed.load());
  ASSERT_EQ(statuses().size(), 1u);
  EXPECT_EQ(
      statuses()[0].dump(),
      R"({"armed":true,"recording":false,"busy":false,"engineRunning":true,"modelId":"base.en"})");

  // A second start while listening switches the server to tiny.en, publishes nothing and builds no
  // new microphone stream.
  download("ggml-tiny.en.bin");
  audio::Config config = capture.shared->config_snapshot();
  config.model_id = "tiny.en";
  capture.apply_config(config);
  ASSERT_TRUE(audio::start_listening(app_, timings_));
  EXPECT_EQ(statuses().size(), 1u) << "already listening: no status event";
  EXPECT_EQ(engine_->model_id(), "tiny.en") << "the server follows the settings";
  EXPECT_TRUE(capture.shared->armed.load());
  EXPECT_EQ(microphone_->streams_built(), 1) << "the capture kept running";
}

TEST_F(ControllerTest, FallsBackToTheFirstDownloadedModelInMemory) {
  // small.en is selected but only ggml-small.bin and base.en exist; the start falls back to
  // base.en, first in catalogue order, and writes it into the settings.
  download("ggml-small.bin");
  audio::Capture& capture = make();
  audio::Config config = capture.shared->config_snapshot();
  config.model_id = "small.en";
  capture.apply_config(config);

  ASSERT_TRUE(audio::start_listening(app_, timings_));
  EXPECT_EQ(capture.shared->config_snapshot().model_id, "base.en") << "catalogue order";
  EXPECT_EQ(engine_->model_id(), "base.en");
}

TEST_F(ControllerTest, StartFailuresBeforeTheMicrophone) {
  audio::Capture& capture = make();
  audio::Config config = capture.shared->config_snapshot();

  config.model_id = "Base.en";
  capture.apply_config(config);
  EXPECT_EQ(audio::start_listening(app_, timings_).error(), "unknown model: Base.en");

  // With base.en gone no model is downloaded, so no fallback can rescue small.en.
  std::filesystem::remove(models_ / "ggml-base.en.bin");
  config.model_id = "small.en";
  capture.apply_config(config);
  EXPECT_EQ(audio::start_listening(app_, timings_).error(),
            "Model 'small.en' isn't downloaded yet — pick a model and download it first.");
  EXPECT_FALSE(engine_->is_running()) << "no server was started";

  // Still small.en and not downloaded, yet the error now names the missing engine, so that check
  // comes before the download check.
  std::filesystem::remove(folder_.executable);
  const auto missing = audio::start_listening(app_, timings_);
  EXPECT_EQ(missing.error().rfind("Transcription engine is missing. Reinstall Halvet Lirra", 0), 0u)
      << missing.error();
  // Only the start of the message and its final period are checked.
  EXPECT_EQ(missing.error().back(), '.');
  EXPECT_TRUE(statuses().empty());
  EXPECT_FALSE(capture.shared->armed.load());
}

TEST_F(ControllerTest, AMicrophoneThatNeverAnswersLeavesTheServerRunning) {
  auto stalled = std::make_shared<StalledAudioInput>();
  audio::Capture& capture = make(stalled);
  // Set after make and before the start, so the 300 ms wait applies; the release at 1 s comes well
  // after that wait has run out.
  timings_.microphone_wait = 300ms;
  // The start joins the supervisor after its wait, so the look-up must come back at some point.
  std::thread release_later([&] {
    std::this_thread::sleep_for(1s);
    stalled->release();
  });
  auto started = audio::start_listening(app_, timings_);
  // Joined before the checks, so the stalled look-up has returned.
  release_later.join();
  EXPECT_EQ(started.error(), "Microphone failed to start in time.");
  EXPECT_FALSE(capture.shared->armed.load());
  // The server is started before the microphone wait, and a microphone failure leaves it running.
  EXPECT_TRUE(engine_->is_running());
  EXPECT_TRUE(statuses().empty());
}

TEST_F(ControllerTest, MicrophoneErrorOfTheFirstOpeningFailsTheStart) {
  // With no default device the first opening fails, and its error becomes the start's error.
  input_->set_default(nullptr);
  audio::Capture& capture = make();
  EXPECT_EQ(audio::start_listening(app_, timings_).error(), "No microphone / input device found.");
  EXPECT_FALSE(capture.shared->armed.load());
  EXPECT_TRUE(engine_->is_running());
}

TEST_F(ControllerTest, StopWhileOffStillClearsRecordingAppliesTheRuleAndPublishes) {
  audio::Capture& capture = make();
  // State set by hand as if a recording were under way while listening is off.
  capture.shared->recording = true;
  // Left over as if a duck and a start cue had not been undone yet.
  endpoints_->set_device({false, 0.15f});
  // Device at 0.15 with 0.8 saved means a duck is still applied; stopping must restore 0.8 and
  // clear saved.
  capture.ducking->saved = SavedVolume{0.8f, DuckingMode::Duck, false};
  (void)capture.cues.set_active(true);
  ASSERT_TRUE(output_->wait_for_plays(1));

  capture.stop_listening();
  EXPECT_FALSE(capture.shared->recording.load());
  ASSERT_EQ(statuses().size(), 1u);
  EXPECT_FALSE(statuses()[0]["armed"].get<bool>());
  EXPECT_TRUE(endpoints_->wait_for_device({false, 0.8f})) << "the volume is restored";
  EXPECT_TRUE(output_->wait_for_plays(2)) << "the stop cue";
  EXPECT_FALSE(capture.ducking->saved.has_value());
}

TEST_F(ControllerTest, RecordingFlagFollowsPushToTalkOnlyWhileListening) {
  audio::Capture& capture = make();
  // Before any start the call changes no flag and publishes nothing.
  capture.set_recording(true);
  EXPECT_FALSE(capture.shared->recording.load());
  EXPECT_TRUE(app_.events().empty()) << "listening off: nothing at all";

  ASSERT_TRUE(audio::start_listening(app_, timings_));
  app_.clear();
  // Two calls with true publish twice but cue once: after the release there are exactly two plays,
  // one start and one stop.
  capture.set_recording(true);
  capture.set_recording(true);
  EXPECT_EQ(statuses().size(), 2u) << "every call publishes";
  ASSERT_TRUE(output_->wait_for_plays(1));
  capture.set_recording(false);
  ASSERT_TRUE(output_->wait_for_plays(2));
  EXPECT_TRUE(output_->wait_until_idle());
  EXPECT_EQ(output_->plays().size(), 2u) << "one start cue, one stop cue";
}

TEST_F(ControllerTest, StoppingWhileTheKeyIsHeldDiscardsThePhrase) {
  audio::Capture& capture = make();
  set_mode(audio::Mode::PushToTalk);
  ASSERT_TRUE(audio::start_listening(app_, timings_));
  audio::on_global_shortcut(app_, "F4", ShortcutState::Pressed);
  EXPECT_TRUE(capture.shared->recording.load());
  // Ten 1600-sample chunks, 0.1 s each at 16 kHz, pushed while the key is held; stopping with the
  // key down must send no phrase and log no "Captured" line.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(microphone_->push(std::vector<float>(1600, 0.5f)));

  capture.stop_listening();
  EXPECT_FALSE(phrases_.try_recv());
  for (const auto& line : logs()) EXPECT_EQ(line.find("Captured"), std::string::npos) << line;
}

TEST_F(ControllerTest, PushToTalkPhraseReachesTheWorkerAfterTheRelease) {
  audio::Capture& capture = make();
  set_mode(audio::Mode::PushToTalk);
  timings_.capture.level_interval = 0ms;  // a level event per chunk: the loop has read the chunk
  ASSERT_TRUE(audio::start_listening(app_, timings_));
  audio::on_global_shortcut(app_, "F4", ShortcutState::Pressed);
  // Five 1600-sample chunks, so the phrase should hold 5 × 1600 = 8000 samples.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(microphone_->push(std::vector<float>(1600, 0.5f)));
  // Five level events show the loop has read all five chunks before the release.
  ASSERT_TRUE(app_.wait_for_events(audio::kLevelEvent, 5));
  std::thread([&] { audio::on_global_shortcut(app_, "F4", ShortcutState::Released); }).join();
  EXPECT_FALSE(capture.shared->recording.load());
  ASSERT_TRUE(microphone_->push(std::vector<float>(160, 0.0f)));  // the chunk that cuts it

  audio::Segment segment;
  ASSERT_EQ(phrases_.recv_until(std::chrono::steady_clock::now() + 10s, segment), RecvStatus::Item);
  // 8000 samples: the five held chunks, without the 160-sample chunk pushed after the release.
  EXPECT_EQ(segment.samples.size(), 8000u);
  EXPECT_EQ(segment.sample_rate, 16000u);
}

TEST_F(ControllerTest, ToggleFlipsRecordingOnEachPress) {
  audio::Capture& capture = make();
  // With no mode set, each press flips recording and releases are ignored.
  audio::on_global_shortcut(app_, "F4", ShortcutState::Pressed);
  EXPECT_TRUE(app_.events().empty()) << "listening off: the hotkey does nothing";

  ASSERT_TRUE(audio::start_listening(app_, timings_));
  app_.clear();
  audio::on_global_shortcut(app_, "F4", ShortcutState::Pressed);
  EXPECT_TRUE(capture.shared->recording.load());
  audio::on_global_shortcut(app_, "F4", ShortcutState::Released);
  EXPECT_TRUE(capture.shared->recording.load()) << "a release is ignored";
  audio::on_global_shortcut(app_, "F4", ShortcutState::Pressed);
  EXPECT_FALSE(capture.shared->recording.load());
  EXPECT_EQ(statuses().size(), 2u);
}

TEST_F(ControllerTest, ContinuousHotkeyTurnsListeningOnAndOff) {
  audio::Capture& capture = make();
  set_mode(audio::Mode::Continuous);
  // In continuous mode F4 turns listening itself on and off; with no default microphone the
  // failure only shows up as a log line.
  input_->set_default(nullptr);
  audio::on_global_shortcut(app_, "F4", ShortcutState::Pressed);
  EXPECT_EQ(logs(), std::vector<std::string>{"No microphone / input device found."});
  EXPECT_FALSE(capture.shared->armed.load());

  input_->set_default(microphone_);
  audio::on_global_shortcut(app_, "F4", ShortcutState::Pressed);
  EXPECT_TRUE(capture.shared->armed.load());
  ASSERT_TRUE(output_->wait_for_plays(1)) << "continuous mode cues when listening turns on";
  audio::on_global_shortcut(app_, "F4", ShortcutState::Pressed);
  EXPECT_FALSE(capture.shared->armed.load());
  EXPECT_TRUE(engine_->is_running()) << "stopping listening keeps the server";
}

}  // namespace
}  // namespace lirra
