/*
 * Tests microphone capture at three levels: the helpers that turn sample buffers into mono floats,
 * the stream-error hook, and the stream supervisor thread. The supervisor opens the configured or
 * default input, answers the start once through a MicReady channel, and reopens after errors,
 * outages and setting changes. Supervised runs stream_supervisor over fake inputs with short
 * SupervisorTimings and exposes the chunk and ready receivers plus the app's log and level events.
 * Log payloads are JSON-quoted strings, so the expected lines are built with json_text::quote.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <variant>

#include "audio/capture.h"
#include "audio/microphone.h"
#include "engine_support.h"
#include "platform/fake/fake_audio_input.h"
#include "shell/fake/fake_shell.h"
#include "util/json_text.h"

namespace lirra::audio {
namespace {

using namespace std::chrono_literals;
using platform::FakeAudioInput;
using platform::FakeInputDevice;
using platform::InputConfig;
using platform::SampleFormat;
using shell::FakeApp;
using Clock = std::chrono::steady_clock;

const std::string kDisconnected = json_text::quote("Microphone disconnected — reconnecting…");
const std::string kNoMicrophone =
    json_text::quote("No microphone available — waiting to reconnect…");
// Payload of each level event; the tests show one sent per disconnect and none on a plain device
// switch.
const std::string kLevelZero = "0.0";

std::string reconnected(const std::string& name) {
  return json_text::quote("Microphone reconnected: " + name + ".");
}

// Waits up to 30 seconds for one chunk; a timeout or closed channel fails the test, and an empty
// chunk is returned.
std::vector<float> received(ChunkReceiver& chunks) {
  Chunk chunk;
  EXPECT_EQ(chunks.recv_until(Clock::now() + 30s, chunk), RecvStatus::Item);
  return chunk;
}

TEST(Downmix, AveragesEachFrameAndDividesAPartialFrameByTheFullCount) {
  const float a = 0.1f, b = 0.3f, c = -0.5f, d = 0.25f, e = 0.8f;
  const std::array stereo{a, b, c, d, e};
  // Five samples over two channels give frames (a,b) and (c,d), then e alone, which is still
  // divided by 2.
  EXPECT_EQ(downmix(stereo, 2), (std::vector{(a + b) / 2.0f, (c + d) / 2.0f, e / 2.0f}));
  // Four samples over three channels: (3+0+0)/3 = 1, then the partial frame 6/3 = 2.
  EXPECT_EQ(downmix(std::array{3.0f, 0.0f, 0.0f, 6.0f}, 3), (std::vector{1.0f, 2.0f}));
  // A channel count of 1 or 0 returns the samples unchanged.
  EXPECT_EQ(downmix(stereo, 1), std::vector(stereo.begin(), stereo.end()));
  EXPECT_EQ(downmix(stereo, 0), std::vector(stereo.begin(), stereo.end()));
  EXPECT_TRUE(downmix({}, 2).empty());
}

TEST(DataCallbacks, ConvertToFloatsThenDownmixAndSendEveryBuffer) {
  auto [sender, chunks] = make_channel<Chunk>();

  // Unsigned values are shifted by 32768 and divided by 32768: 0 gives -1, 32768 gives 0, and
  // 65535 gives 32767/32768.
  on_samples_u16(sender, 1, std::array<std::uint16_t, 3>{0, 32768, 65535});
  EXPECT_EQ(received(chunks), (std::vector{-1.0f, 0.0f, 0.999969482421875f}));
  on_samples_i16(sender, 1, std::array<std::int16_t, 3>{-32768, 16384, 32767});
  EXPECT_EQ(received(chunks), (std::vector{-1.0f, 0.5f, 32767.0f / 32768.0f}));
  // Signed values are divided by 32768, so the stereo frame (-32768, 0) becomes (-1 + 0) / 2 =
  // -0.5.
  on_samples_i16(sender, 2, std::array<std::int16_t, 2>{-32768, 0});
  EXPECT_EQ(received(chunks), (std::vector{-0.5f}));
  on_samples_f32(sender, 1, std::array{2.0f, -3.0f});  // float samples are not clamped
  EXPECT_EQ(received(chunks), (std::vector{2.0f, -3.0f}));
  // An empty buffer is still sent, as an empty chunk.
  on_samples_f32(sender, 2, {});
  EXPECT_TRUE(received(chunks).empty());
}

// Each call writes its own stderr line; the flag is only ever set, so a repeat leaves it true.
TEST(StreamError, MarksTheStreamAndWritesOneLinePerCall) {
  audio::SharedState shared;
  ::testing::internal::CaptureStderr();
  on_stream_error(shared, "device lost");
  on_stream_error(shared, "device lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Halvet Lirra audio stream error: device lost\n"
            "Halvet Lirra audio stream error: device lost\n");
  EXPECT_TRUE(shared.stream_error.load());
}

// A supervisor on its own thread over a fake input, with short waits; stopped and joined at the
// end.
class Supervised {
 public:
  // The monitor checks every 10 ms, the device list is rescanned every 300 ms, and a reopen is
  // retried up to 10 times at 5 ms steps.
  static constexpr SupervisorTimings kTimings{
      .monitor_interval = 10ms, .relist_interval = 300ms, .retry_step = 5ms, .retry_steps = 10};

  // Setting the shared stop flag makes the supervisor loop end, so the join does not hang.
  ~Supervised() {
    stop->store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<FakeInputDevice> device(std::string name, InputConfig config = {},
                                          bool name_readable = true) {
    return std::make_shared<FakeInputDevice>(std::move(name), config, name_readable);
  }

  // Applying a config with another device name is what makes the running supervisor switch
  // microphones.
  void use_microphone(std::optional<std::string> name) {
    audio::Config config = audio::Config::built_in();
    config.device = std::move(name);
    capture.apply_config(config);
  }

  // The thread gets the only senders, so both receivers report Closed once it ends; started marks
  // the start for timing checks.
  void start(std::optional<std::string> name) {
    use_microphone(std::move(name));
    auto [chunk_sender, chunk_receiver] = make_channel<Chunk>();
    auto [ready_sender, ready_receiver] = make_channel<MicReady>();
    chunks = std::move(chunk_receiver);
    ready = std::move(ready_receiver);
    started = Clock::now();
    thread_ = std::thread(stream_supervisor, std::ref(app), std::ref(input),
                          std::move(chunk_sender), std::move(ready_sender), stop, shared, kTimings);
  }

  MicReady first_message() {
    MicReady message;
    EXPECT_EQ(ready.recv_until(Clock::now() + 30s, message), RecvStatus::Item);
    return message;
  }

  // Returns 0 and fails the test when the first message is an error text rather than a sample
  // rate.
  std::uint32_t opened_rate() {
    const MicReady message = first_message();
    EXPECT_TRUE(std::holds_alternative<std::uint32_t>(message));
    return std::holds_alternative<std::uint32_t>(message) ? std::get<std::uint32_t>(message) : 0;
  }

  // Waits for the thread to let go of the ready channel, which it does only when it ends.
  bool ended() {
    MicReady extra;
    return ready.recv_until(Clock::now() + 30s, extra) == RecvStatus::Closed;
  }

  std::vector<std::string> logs() const { return app.payloads("lirra://log"); }
  std::vector<std::string> levels() const { return app.payloads("lirra://level"); }
  bool wait_for_logs(std::size_t count) const { return app.wait_for_events("lirra://log", count); }

  FakeApp app;
  FakeAudioInput input;
  std::shared_ptr<audio::SharedState> shared = std::make_shared<audio::SharedState>();
  std::shared_ptr<Engine> engine = testing::idle_engine(app);
  audio::Capture capture{app, engine, shared};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  ChunkReceiver chunks;
  Receiver<MicReady> ready;
  Clock::time_point started;

 private:
  std::thread thread_;
};

struct SupervisorTest : ::testing::Test, Supervised {};

// I16 stereo {-32768, 0, 16384, 8192} becomes (-1+0)/2 = -0.5 and (0.5+0.25)/2 = 0.375. U16 {0,
// 32768, 49152} becomes -0.5, then the partial frame 0.5/2 = 0.25. F32 {0.5, 1.5, -1} becomes 1
// and -0.5.
TEST(Supervisor, StreamsMonoChunksInEachAcceptedFormatAndClosesTheChannelWhenStopped) {
  struct Case {
    SampleFormat format;
    std::function<bool(FakeInputDevice&)> push;
    std::vector<float> chunk;
  };
  const Case cases[] = {
      {SampleFormat::I16,
       [](FakeInputDevice& d) {
         return d.push(std::vector<std::int16_t>{-32768, 0, 16384, 8192});
       },
       {-0.5f, 0.375f}},
      {SampleFormat::U16,
       [](FakeInputDevice& d) {
         return d.push(std::vector<std::uint16_t>{0, 32768, 49152});
       },
       {-0.5f, 0.25f}},
      {SampleFormat::F32,
       [](FakeInputDevice& d) {
         return d.push(std::vector<float>{0.5f, 1.5f, -1.0f});
       },
       {1.0f, -0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::short_name(c.format)));
    Supervised run;
    const auto mic =
        run.device("Desk Mic", {.channels = 2, .sample_rate = 44100, .format = c.format});
    run.input.set_default(mic);
    run.start(std::nullopt);

    EXPECT_EQ(run.opened_rate(), 44100u);
    EXPECT_EQ(run.shared->sample_rate.load(), 44100u);
    ASSERT_TRUE(mic->wait_until_playing());
    ASSERT_TRUE(c.push(*mic));
    EXPECT_EQ(received(run.chunks), c.chunk);
    EXPECT_TRUE(run.logs().empty());

    // After the stop, the thread ends, the chunk channel closes, and the stream is dropped.
    run.stop->store(true);
    EXPECT_TRUE(run.ended());
    Chunk after;
    EXPECT_EQ(run.chunks.recv_until(Clock::now() + 30s, after), RecvStatus::Closed);
    EXPECT_EQ(mic->streams_alive(), 0);
  }
}

// When the first opening fails, the error text is the only output: it goes to the ready channel,
// the thread ends, and no app event is sent. I32, U8 and F64 are rejected.
TEST(Supervisor, AFailedFirstOpeningOnlyAnswersTheStartWithItsMessage) {
  struct Case {
    std::string name;
    std::function<void(FakeAudioInput&, FakeInputDevice&)> script;
    std::string message;
  };
  const Case cases[] = {
      {"no default input", [](FakeAudioInput& in, FakeInputDevice&) { in.set_default(nullptr); },
       "No microphone / input device found."},
      {"unreadable config", [](FakeAudioInput&, FakeInputDevice& d) { d.fail_config("busy"); },
       "Couldn't read input config: busy"},
      {"32-bit integers",
       [](FakeAudioInput&, FakeInputDevice& d) { d.set_config({.format = SampleFormat::I32}); },
       "Unsupported sample format: I32"},
      {"8-bit unsigned",
       [](FakeAudioInput&, FakeInputDevice& d) { d.set_config({.format = SampleFormat::U8}); },
       "Unsupported sample format: U8"},
      {"64-bit floats",
       [](FakeAudioInput&, FakeInputDevice& d) { d.set_config({.format = SampleFormat::F64}); },
       "Unsupported sample format: F64"},
      {"build fails", [](FakeAudioInput&, FakeInputDevice& d) { d.fail_build("no access"); },
       "Couldn't open microphone: no access"},
      {"start fails", [](FakeAudioInput&, FakeInputDevice& d) { d.fail_play("suspended"); },
       "Couldn't start microphone: suspended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervised run;
    const auto mic = run.device("Desk Mic");
    run.input.set_default(mic);
    c.script(run.input, *mic);
    run.start(std::nullopt);

    EXPECT_EQ(run.first_message(), MicReady(c.message));
    EXPECT_TRUE(run.ended());
    EXPECT_TRUE(run.app.events().empty());
    EXPECT_EQ(mic->streams_alive(), 0);
  }
}

// A stop set beforehand ends the thread before it lists devices or looks up the default.
TEST_F(SupervisorTest, AStopFlagSetBeforeTheStartLeavesEverythingUntouched) {
  input.set_default(device("Desk Mic"));
  stop->store(true);
  start(std::nullopt);

  EXPECT_TRUE(ended());
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(input.listings(), 0);
  EXPECT_EQ(input.default_lookups(), 0);
}

// "usb mic" does not match "USB Mic", so the default opens at 48000. Once the exact name is
// listed, the next rescan, at least relist_interval later, moves to it. That move logs only a
// reconnect, stops the old stream and updates the shared rate to 16000.
TEST_F(SupervisorTest, ANameDifferingInCaseFallsBackToTheDefaultUntilTheNamedDeviceIsListed) {
  const auto lower = device("usb mic", {.sample_rate = 32000});
  const auto built_in = device("Built-in", {.sample_rate = 48000});
  const auto usb = device("USB Mic", {.sample_rate = 16000});
  input.set_devices({lower, built_in});
  input.set_default(built_in);
  start("USB Mic");

  EXPECT_EQ(opened_rate(), 48000u);
  ASSERT_TRUE(built_in->wait_until_playing());
  EXPECT_EQ(lower->streams_built(), 0);

  input.set_devices({lower, built_in, usb});
  ASSERT_TRUE(usb->wait_until_playing());
  EXPECT_GE(Clock::now() - started, Supervised::kTimings.relist_interval);
  ASSERT_TRUE(wait_for_logs(1));
  EXPECT_EQ(logs(), std::vector{reconnected("USB Mic")});
  EXPECT_TRUE(levels().empty());
  EXPECT_TRUE(built_in->wait_until_idle());
  EXPECT_EQ(shared->sample_rate.load(), 16000u);
}

// Of two devices with the same name, the first listed wins even though the second is the default.
TEST_F(SupervisorTest, OfTwoDevicesWithTheConfiguredNameTheFirstIsOpened) {
  const auto first = device("Mic", {.sample_rate = 16000});
  const auto second = device("Mic", {.sample_rate = 48000});
  input.set_devices({first, second});
  input.set_default(second);
  start("Mic");

  EXPECT_EQ(opened_rate(), 16000u);
  EXPECT_TRUE(first->playing());
  EXPECT_EQ(second->streams_built(), 0);
}

// A device whose name cannot be read never matches by name. It is still opened as the default, and
// its reconnect line names it "input".
TEST_F(SupervisorTest, AnUnreadableNameNeverMatchesAndReadsAsInputForTheDefault) {
  const auto unreadable = device("USB Mic", {}, /*name_readable=*/false);
  const auto other = device("Other");
  input.set_devices({unreadable, other});
  input.set_default(unreadable);
  start("USB Mic");

  // 16000 is the rate the fake device reports when it is made with a default InputConfig.
  EXPECT_EQ(opened_rate(), 16000u);
  ASSERT_TRUE(unreadable->wait_until_playing());
  ASSERT_TRUE(unreadable->fire_error("gone"));
  ASSERT_TRUE(wait_for_logs(2));
  EXPECT_EQ(logs(), (std::vector{kDisconnected, reconnected("input")}));
  EXPECT_EQ(unreadable->streams_built(), 2);
  EXPECT_EQ(other->streams_built(), 0);
}

// While the default is missing, repeated failed lookups still give one "no microphone" line. Its
// return gives one reconnect, and each of the two outage lines comes with a 0.0 level.
TEST_F(SupervisorTest, AnOutageIsReportedOnceAndTheReturnOnce) {
  const auto mic = device("Desk Mic");
  input.set_default(mic);
  start(std::nullopt);
  EXPECT_EQ(opened_rate(), 16000u);
  ASSERT_TRUE(mic->wait_until_playing());

  input.set_default(nullptr);
  const int lookups = input.default_lookups();
  ASSERT_TRUE(mic->fire_error("unplugged"));
  // Waiting for four more lookups makes sure several retries have failed before the device comes
  // back.
  ASSERT_TRUE(input.wait_for_default_lookups(lookups + 4));  // several failed retries
  input.set_default(mic);

  ASSERT_TRUE(wait_for_logs(3));
  EXPECT_TRUE(mic->wait_until_playing());
  EXPECT_EQ(logs(), (std::vector{kDisconnected, kNoMicrophone, reconnected("Desk Mic")}));
  EXPECT_EQ(levels(), (std::vector{kLevelZero, kLevelZero}));
}

// Two errors write two stderr lines, but the stream is marked once, so there is one disconnect,
// one reconnect, one level reset and exactly one rebuilt stream.
TEST_F(SupervisorTest, AStreamErrorReopensAtOnceWithOneLineHoweverOftenItFires) {
  const auto mic = device("Desk Mic");
  input.set_default(mic);
  start(std::nullopt);
  EXPECT_EQ(opened_rate(), 16000u);
  ASSERT_TRUE(mic->wait_until_playing());

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mic->fire_error("device lost", 2));
  const std::string written = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(wait_for_logs(2));
  EXPECT_EQ(logs(), (std::vector{kDisconnected, reconnected("Desk Mic")}));
  EXPECT_EQ(levels(), std::vector{kLevelZero});
  EXPECT_EQ(written,
            "Halvet Lirra audio stream error: device lost\n"
            "Halvet Lirra audio stream error: device lost\n");
  EXPECT_TRUE(mic->wait_until_playing());
  EXPECT_EQ(mic->streams_built(), 2);
}

// A changed setting reopens without a disconnect line or level event; going back to no name
// reopens the default device.
TEST_F(SupervisorTest, AChangedMicrophoneSettingReopensWithoutADisconnectedLine) {
  const auto desk = device("Desk Mic");
  const auto headset = device("Headset");
  const auto built_in = device("Built-in");
  input.set_devices({desk, headset, built_in});
  input.set_default(built_in);
  start("Desk Mic");
  EXPECT_EQ(opened_rate(), 16000u);
  ASSERT_TRUE(desk->wait_until_playing());

  use_microphone("Headset");
  ASSERT_TRUE(wait_for_logs(1));
  EXPECT_TRUE(headset->wait_until_playing());
  EXPECT_TRUE(desk->wait_until_idle());

  use_microphone(std::nullopt);
  ASSERT_TRUE(wait_for_logs(2));
  EXPECT_TRUE(built_in->wait_until_playing());
  EXPECT_EQ(logs(), (std::vector{reconnected("Headset"), reconnected("Built-in")}));
  EXPECT_TRUE(levels().empty());
}

}  // namespace
}  // namespace lirra::audio
