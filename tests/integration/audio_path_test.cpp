// The dictation audio path through the real PulseAudio adapters, on a private PulseAudio server
// of the test's own: the microphone supervisor on its pipe source, the sound cues on its null
// sinks, and the ducking of the default sink around them, read back with pactl.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/capture.h"
#include "audio/microphone.h"
#include "cues/cues.h"
#include "engine_support.h"
#include "lib/status_listeners.h"
#include "platform/linux/adapters.h"
#include "playback/ducking.h"
#include "pulse_server.h"
#include "shell/fake/fake_shell.h"
#include "util/json.h"
#include "util/json_text.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace adapters = platform::linux_adapters;
using testing::idle_engine;
using testing::peak_of;

constexpr auto kPatience = 30s;
constexpr auto kPollStep = 10ms;

std::size_t line_count(const std::string& text) {
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.empty() ? 0 : 1;
  return count;
}

// ---------------------------------------------------------------------------------------------
// Ducking and its cues, driven as the dictation controller drives them.

// The speaker's raw channel volumes at 100% and at the duck level (0.15 of PA_VOLUME_NORM).
const std::vector<std::uint32_t> kFullVolume{65536, 65536};
const std::vector<std::uint32_t> kDuckedVolume{9830, 9830};

class DuckingOnPulseTest : public ::testing::Test {
 protected:
  ~DuckingOnPulseTest() override {
    (void)server.pactl({"suspend-sink", testing::kSink, "0"});  // lets a held cue end
    EXPECT_TRUE(cue_and_duck_threads_done());
  }

  void configure(audio::Mode mode, DuckingMode ducking, bool play_cues) {
    audio::Config config = audio::Config::built_in();
    config.mode = mode;
    config.ducking = ducking;
    config.play_cues = play_cues;
    capture.apply_config(config);
  }

  void set_recording(bool on) {
    shared->recording = on;
    duck_and_cue(capture);
  }

  // A suspended sink plays nothing, so a cue started on it lasts until the sink resumes.
  void hold_sounds(bool hold) {
    server.pactl_ok({"suspend-sink", testing::kSink, hold ? "1" : "0"});
  }

  std::size_t sounds_playing() const {
    return line_count(server.pactl_ok({"list", "short", "sink-inputs"}));
  }

  // A cue thread holds the audio output and a duck-after-cue thread the ducking state until it
  // ends.
  bool cue_and_duck_threads_done() {
    return testing::eventually(
        [&] { return capture.ducking.use_count() == 1 && output.use_count() == output_owners_; },
        kPatience, kPollStep);
  }

  std::optional<SavedVolume> saved() {
    std::lock_guard lock(capture.ducking->mutex);
    return capture.ducking->saved;
  }

  platform::Platform ports() const {
    platform::Platform result;
    result.audio_output = output;
    result.endpoint_volume = endpoint_volume;
    return result;
  }

  testing::PulseServer server;
  shell::FakeApp app;
  std::shared_ptr<platform::AudioOutput> output = adapters::make_audio_output();
  std::shared_ptr<platform::EndpointVolumeProvider> endpoint_volume =
      adapters::make_endpoint_volume();
  std::shared_ptr<audio::SharedState> shared = std::make_shared<audio::SharedState>();
  audio::Capture capture{app, idle_engine(app), shared, {}, ports()};

 private:
  const long output_owners_ = output.use_count();  // the test and the capture state
};

TEST_F(DuckingOnPulseTest, PushToTalkDucksOnceTheStartCueHasEndedAndRestoresBeforeTheStopCue) {
  configure(audio::Mode::PushToTalk, DuckingMode::Duck, true);
  hold_sounds(true);
  set_recording(true);
  ASSERT_TRUE(testing::eventually([&] { return sounds_playing() == 1; }, kPatience, kPollStep));
  EXPECT_EQ(server.sink_volumes(), kFullVolume);  // the start cue plays at the old volume

  hold_sounds(false);
  ASSERT_TRUE(testing::eventually([&] { return server.sink_volumes() == kDuckedVolume; }, kPatience,
                                  kPollStep));
  EXPECT_FALSE(server.sink_muted());
  ASSERT_TRUE(cue_and_duck_threads_done());
  ASSERT_TRUE(testing::eventually([&] { return sounds_playing() == 0; }, kPatience, kPollStep));

  hold_sounds(true);
  set_recording(false);
  EXPECT_EQ(server.sink_volumes(), kFullVolume);  // restored before the hook returned
  // The stop cue, held.
  ASSERT_TRUE(testing::eventually([&] { return sounds_playing() == 1; }, kPatience, kPollStep));
  EXPECT_EQ(server.sink_volumes(), kFullVolume);  // before the stop cue plays a single sample
  EXPECT_FALSE(saved().has_value());
}

TEST_F(DuckingOnPulseTest, AReleaseBeforeTheStartCueHasEndedDucksNothing) {
  configure(audio::Mode::PushToTalk, DuckingMode::Duck, true);
  hold_sounds(true);
  set_recording(true);
  ASSERT_TRUE(testing::eventually([&] { return sounds_playing() == 1; }, kPatience, kPollStep));
  set_recording(false);
  // The stop cue joins it.
  ASSERT_TRUE(testing::eventually([&] { return sounds_playing() == 2; }, kPatience, kPollStep));

  hold_sounds(false);
  ASSERT_TRUE(cue_and_duck_threads_done());
  EXPECT_EQ(server.sink_volumes(), kFullVolume);
  EXPECT_FALSE(server.sink_muted());
  EXPECT_FALSE(saved().has_value());
}

// Without cues the hook ducks and restores before it returns.
TEST_F(DuckingOnPulseTest, AMuteDuckPutsBackTheMuteStateTheSinkHadBefore) {
  configure(audio::Mode::PushToTalk, DuckingMode::Mute, false);
  for (const bool muted_before : {false, true}) {
    SCOPED_TRACE(muted_before ? "muted before" : "unmuted before");
    server.pactl_ok({"set-sink-mute", testing::kSink, muted_before ? "1" : "0"});
    set_recording(true);
    EXPECT_TRUE(server.sink_muted());
    EXPECT_EQ(server.sink_volumes(), kFullVolume);
    set_recording(false);
    EXPECT_EQ(server.sink_muted(), muted_before);
    EXPECT_EQ(server.sink_volumes(), kFullVolume);
  }
}

TEST_F(DuckingOnPulseTest, ARestoreFollowsTheSavedModeAfterTheSettingWasTurnedOff) {
  configure(audio::Mode::Continuous, DuckingMode::Duck, false);
  server.pactl_ok({"set-sink-volume", testing::kSink, "40%"});
  const auto before = server.sink_volumes();

  shared->armed = true;
  duck_and_cue(capture);
  EXPECT_EQ(server.sink_volumes(), kDuckedVolume);

  configure(audio::Mode::Continuous, DuckingMode::Off, false);
  shared->armed = false;
  duck_and_cue(capture);
  EXPECT_EQ(server.sink_volumes(), before);
  EXPECT_FALSE(server.sink_muted());
}

// ---------------------------------------------------------------------------------------------
// Cues on the real output.

class CuesOnPulseTest : public ::testing::Test {
 protected:
  cues::CueRequest glass_start(std::optional<std::string> device, float volume) const {
    return {output, std::move(device), cues::sound_for(CueSound::Glass, true), volume};
  }

  testing::PulseServer server;
  std::shared_ptr<platform::AudioOutput> output = adapters::make_audio_output();
};

// The speaker is not the default here, so that only a cue that found it by name reaches it.
TEST_F(CuesOnPulseTest, ACueReachesTheNamedSpeakerAndAnyOtherNameTheDefaultOutput) {
  server.add_sink("other", "Other Speaker");
  server.set_default_sink("other");
  const struct {
    std::optional<std::string> device;
    bool on_speaker;
  } cases[] = {
      {testing::kSinkDescription, true},
      {"test speaker", false},
      {"No Such Speaker", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.value_or("<default>"));
    testing::Recording speaker(server, testing::kMonitor);
    testing::Recording other(server, "other.monitor");
    cues::play_blocking(glass_start(c.device, 1.0f));
    const int speaker_peak = peak_of(speaker.stop());
    const int other_peak = peak_of(other.stop());
    EXPECT_GT(c.on_speaker ? speaker_peak : other_peak, 3000);
    EXPECT_LT(c.on_speaker ? other_peak : speaker_peak, 50);
  }
}

TEST_F(CuesOnPulseTest, ACueAtVolumeZeroIsSilentYetLastsTheSoundsLength) {
  testing::Recording speaker(server, testing::kMonitor);
  const auto start = Clock::now();
  cues::play(glass_start(testing::kSinkDescription, 0.0f)).join();
  const std::chrono::duration<double> took = Clock::now() - start;
  // The glass start sound lasts 0.43 s; the clocks may differ by a little.
  EXPECT_GE(took.count(), 0.42);
  EXPECT_LT(peak_of(speaker.stop()), 50);
}

// ---------------------------------------------------------------------------------------------
// The microphone supervisor on the pipe source.

// The real input, counting the supervisor's lookups of the default device: one per attempt.
class CountingInput final : public platform::AudioInput {
 public:
  explicit CountingInput(std::shared_ptr<platform::AudioInput> input) : input_(std::move(input)) {}

  Result<std::vector<std::shared_ptr<platform::InputDevice>>> input_devices() override {
    return input_->input_devices();
  }
  std::shared_ptr<platform::InputDevice> default_input_device() override {
    ++default_lookups;
    return input_->default_input_device();
  }

  std::atomic<int> default_lookups{0};

 private:
  std::shared_ptr<platform::AudioInput> input_;
};

std::string log_line(const std::string& line) { return json_text::quote(line); }

class SupervisorOnPulseTest : public ::testing::Test {
 protected:
  static constexpr audio::SupervisorTimings kTimings{20ms, 2000ms, 10ms, 5};

  ~SupervisorOnPulseTest() override { stop_supervisor(); }

  void start() {
    auto [chunk_sender, chunk_receiver] = make_channel<audio::Chunk>();
    auto [ready_sender, ready_receiver] = make_channel<audio::MicReady>();
    chunks = std::move(chunk_receiver);
    ready = std::move(ready_receiver);
    supervisor = std::thread([this, chunk_sender = std::move(chunk_sender),
                              ready_sender = std::move(ready_sender)]() mutable {
      audio::stream_supervisor(app, input, std::move(chunk_sender), std::move(ready_sender), stop,
                               shared, kTimings);
    });
  }

  void stop_supervisor() {
    stop->store(true);
    if (supervisor.joinable()) supervisor.join();
  }

  std::optional<audio::MicReady> first_ready() {
    audio::MicReady message;
    if (ready.recv_until(Clock::now() + kPatience, message) != RecvStatus::Item) return {};
    return message;
  }

  // The samples of the chunks that arrive until `count` have come, joined.
  std::vector<float> receive_samples(std::size_t count) {
    std::vector<float> samples;
    const auto deadline = Clock::now() + kPatience;
    while (samples.size() < count) {
      audio::Chunk chunk;
      if (chunks.recv_until(deadline, chunk) != RecvStatus::Item) break;
      samples.insert(samples.end(), chunk.begin(), chunk.end());
    }
    return samples;
  }

  static std::vector<float> as_floats(const std::vector<std::int16_t>& pcm) {
    std::vector<float> floats;
    for (const auto sample : pcm) floats.push_back(static_cast<float>(sample) / 32768.0f);
    return floats;
  }

  testing::PulseServer server;
  shell::FakeApp app;
  CountingInput input{adapters::make_audio_input()};
  std::shared_ptr<audio::SharedState> shared = std::make_shared<audio::SharedState>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  Receiver<audio::Chunk> chunks;
  Receiver<audio::MicReady> ready;
  std::thread supervisor;
};

TEST_F(SupervisorOnPulseTest, ReportsTheRateAndStreamsSpeechUntilStopped) {
  const auto speech = testing::speak("one two three");
  start();
  EXPECT_EQ(first_ready(), audio::MicReady(std::uint32_t{16000}));
  EXPECT_EQ(shared->sample_rate.load(), 16000u);

  server.feed(speech);
  // The microphone is mono 16-bit: every sample arrives as itself over 32768.
  EXPECT_EQ(receive_samples(speech.size()), as_floats(speech));

  stop_supervisor();
  audio::Chunk chunk;
  EXPECT_EQ(chunks.recv_until(Clock::now() + kPatience, chunk), RecvStatus::Closed);
  EXPECT_TRUE(app.payloads("lirra://log").empty());
}

TEST_F(SupervisorOnPulseTest, AnOutageOfSeveralRetriesIsReportedOnceAndTheReturnOnce) {
  const std::string disconnected = log_line("Microphone disconnected — reconnecting…");
  const std::string no_microphone = log_line("No microphone available — waiting to reconnect…");
  start();
  ASSERT_EQ(first_ready(), audio::MicReady(std::uint32_t{16000}));

  server.unload_mic();
  ASSERT_TRUE(app.wait_for_events("lirra://log", 2));
  const int lookups = input.default_lookups;
  ASSERT_TRUE(testing::eventually([&] { return input.default_lookups >= lookups + 4; }, kPatience,
                                  kPollStep));
  server.load_mic();

  ASSERT_TRUE(app.wait_for_events("lirra://log", 3));
  EXPECT_EQ(app.payloads("lirra://log"),
            (std::vector{disconnected, no_microphone,
                         log_line("Microphone reconnected: Test Microphone.")}));
  const auto levels = app.payloads("lirra://level");
  ASSERT_EQ(levels.size(), 2u);
  for (const auto& level : levels) EXPECT_EQ(Json::parse(level), 0);

  const std::vector<std::int16_t> tone(1600, 4096);
  server.feed(tone, false);
  EXPECT_EQ(receive_samples(tone.size()), as_floats(tone));
}

}  // namespace
}  // namespace lirra
