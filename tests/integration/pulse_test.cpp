// The PulseAudio adapters against a real PulseAudio server of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <numeric>

#include "platform/linux/adapters.h"
#include "platform/linux/pulse_frames.h"
#include "pulse_server.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
using platform::InputConfig;
using platform::SampleFormat;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;
using testing::peak_of;
namespace adapters = platform::linux_adapters;

// Gathers what a stream's callbacks deliver, for the test thread to wait on.
template <class Sample>
class Chunks {
 public:
  // Returns a callback that copies each chunk under the lock, keeps chunk boundaries for sizes(),
  // adds to the running total and wakes waiters. The lambda captures this, so the Chunks must
  // outlive every stream that holds it.
  std::function<void(std::span<const Sample>)> callback() {
    return [this](std::span<const Sample> chunk) {
      std::lock_guard lock(mutex_);
      chunks_.emplace_back(chunk.begin(), chunk.end());
      total_ += chunk.size();
      changed_.notify_all();
    };
  }

  // Waits until the total across all chunks reaches count, or for 20 seconds, and returns false on
  // timeout. The count is in samples, not frames, so a stereo stream needs twice the frames fed.
  bool wait_for_samples(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return total_ >= count; });
  }

  // Gives one entry per callback call, in samples, so tests can check chunk bounds and that chunks
  // hold whole frames.
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> sizes;
    for (const auto& chunk : chunks_) sizes.push_back(chunk.size());
    return sizes;
  }

  // Concatenates the chunks in arrival order.
  std::vector<Sample> joined() {
    std::lock_guard lock(mutex_);
    std::vector<Sample> all;
    for (const auto& chunk : chunks_) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<Sample>> chunks_;
  std::size_t total_ = 0;
};

// Collects what a stream reports through its error callback, with the same lock-and-notify pattern
// as Chunks.
class Errors {
 public:
  platform::ErrorCallback callback() {
    return [this](const std::string& error) {
      std::lock_guard lock(mutex_);
      errors_.push_back(error);
      changed_.notify_all();
    };
  }

  // Returns the first error within 10 seconds, or nullopt if none came. Later errors are kept but
  // not returned.
  std::optional<std::string> wait_for_first() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return !errors_.empty(); })) return std::nullopt;
    return errors_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> errors_;
};

// Names each device, writing "<unreadable>" where name() fails, so one bad device shows up in a
// matcher's output instead of stopping the listing.
template <class Device>
std::vector<std::string> names_of(const std::vector<std::shared_ptr<Device>>& devices) {
  std::vector<std::string> names;
  for (const auto& device : devices) {
    auto name = device->name();
    names.push_back(name ? name.value() : "<unreadable>");
  }
  return names;
}

// A tone of the cue sounds' kind: 44.1 kHz stereo, peak 0.3 of full scale.
platform::DecodedSound tone(double seconds) {
  platform::DecodedSound sound{2, 44100, {}};
  // Counts frames, not samples: 0.43 s gives 18963 frames, which is 37926 samples once each frame
  // gets both channels.
  const auto frames = static_cast<std::size_t>(seconds * sound.sample_rate);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = 2 * std::numbers::pi * 660.0 * static_cast<double>(i) / sound.sample_rate;
    // 9830 is 0.3 of 32768, rounded. The same value goes to the left and right channels.
    const auto sample = static_cast<std::int16_t>(std::lround(9830 * std::sin(phase)));
    sound.samples.insert(sound.samples.end(), {sample, sample});
  }
  return sound;
}

// A real server always hands out whole frames (its pipe source even aborts on a split one), so
// the joining of split frames is shown on its own.
TEST(PulseFrames, FramesSplitAcrossBuffersAreDeliveredWhole) {
  // The bytes 1 to 20 form five 4-byte frames. Every byte is distinct, so a lost, repeated or
  // reordered byte changes the comparison.
  std::vector<std::uint8_t> bytes(20);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  // Every split sums to 20. The split {6, 2, 3, 5, 4} cuts the second and third frames, {1, 1, 1,
  // 1, 16} cuts the first frame into single bytes, and {3, 17} cuts the first frame once.
  const std::vector<std::vector<std::size_t>> splits{
      {20}, {6, 2, 3, 5, 4}, {1, 1, 1, 1, 16}, {3, 17}};
  for (const auto& split : splits) {
    SCOPED_TRACE(::testing::PrintToString(split));
    platform::pulse::FrameJoiner joiner(4);
    std::vector<std::uint8_t> delivered;
    std::vector<std::size_t> sizes;
    std::size_t offset = 0;
    for (const std::size_t size : split) {
      joiner.take(std::span(bytes).subspan(offset, size),
                  [&](std::span<const std::uint8_t> frames) {
                    sizes.push_back(frames.size());
                    delivered.insert(delivered.end(), frames.begin(), frames.end());
                  });
      offset += size;
    }
    EXPECT_EQ(delivered, bytes);
    // Every delivered span must hold whole 4-byte frames, whatever the split.
    EXPECT_THAT(sizes, Each(::testing::Truly([](std::size_t size) { return size % 4 == 0; })));
  }
}

// Bytes 1 to 3 are a partial frame. drop_partial discards them, so the next take starts a fresh
// frame at byte 4, and only 4, 5, 6, 7 are delivered.
TEST(PulseFrames, AHoleDropsTheFrameItSplit) {
  platform::pulse::FrameJoiner joiner(4);
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7};
  std::vector<std::uint8_t> delivered;
  auto deliver = [&](std::span<const std::uint8_t> frames) {
    delivered.insert(delivered.end(), frames.begin(), frames.end());
  };
  joiner.take(std::span(bytes).first(3), deliver);
  joiner.drop_partial();
  joiner.take(std::span(bytes).subspan(3), deliver);
  EXPECT_THAT(delivered, ElementsAre(4, 5, 6, 7));
}

// The server is declared before the adapter, so it is built first and destroyed last.
class PulseInputTest : public ::testing::Test {
 protected:
  // A missing default device records a non-fatal failure and returns null, so callers ASSERT on
  // the result.
  std::shared_ptr<platform::InputDevice> microphone() {
    auto device = input->default_input_device();
    if (!device) ADD_FAILURE() << "no default input device";
    return device;
  }

  testing::PulseServer server;
  std::shared_ptr<platform::AudioInput> input = adapters::make_audio_input();
};

// The test server offers a microphone and a monitor source. Only the microphone may be listed, and
// its default config must be mono I16 at the server's microphone rate.
TEST_F(PulseInputTest, ListsMicrophonesButNotMonitorsAndFindsTheDefault) {
  auto devices = input->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_THAT(names_of(devices.value()), Contains(testing::kMicDescription));
  EXPECT_THAT(names_of(devices.value()), Not(Contains(testing::kMonitorDescription)));

  auto device = microphone();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name().value(), testing::kMicDescription);
  auto config = device->default_input_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config.value().channels, 1);
  EXPECT_EQ(config.value().sample_rate, testing::kMicRate);
  EXPECT_EQ(config.value().format, SampleFormat::I16);
}

// One phrase heard by three streams at once: the device's own format, which must arrive
// unchanged, and two the server converts to (stereo float, unsigned 16-bit).
TEST_F(PulseInputTest, SpeechArrivesInSmallChunksOfWholeFrames) {
  // The peak check keeps a silent phrase from letting the later equality checks pass trivially.
  const std::vector<std::int16_t> speech = testing::speak("testing one two three");
  ASSERT_GT(peak_of(speech), 3000);
  auto device = microphone();
  ASSERT_TRUE(device);
  Chunks<std::int16_t> i16;
  Chunks<float> f32;
  Chunks<std::uint16_t> u16;
  Errors errors;
  auto mono =
      device->build_input_stream({1, 16000, SampleFormat::I16}, i16.callback(), errors.callback());
  auto stereo =
      device->build_input_stream({2, 16000, SampleFormat::F32}, f32.callback(), errors.callback());
  auto offset =
      device->build_input_stream({1, 16000, SampleFormat::U16}, u16.callback(), errors.callback());
  ASSERT_TRUE(mono) << mono.error();
  ASSERT_TRUE(stereo) << stereo.error();
  ASSERT_TRUE(offset) << offset.error();
  for (auto* stream : {&mono, &stereo, &offset}) ASSERT_TRUE(stream->value()->play());

  server.feed(speech);
  // Each mono stream waits for one sample per fed sample. The stereo stream waits for two, one for
  // each channel.
  ASSERT_TRUE(i16.wait_for_samples(speech.size()));
  ASSERT_TRUE(f32.wait_for_samples(2 * speech.size()));
  ASSERT_TRUE(u16.wait_for_samples(speech.size()));

  EXPECT_EQ(i16.joined(), speech);
  // 1600 samples at 16000 Hz is 0.1 s, the bound on a mono chunk.
  EXPECT_THAT(i16.sizes(), Each(::testing::AllOf(::testing::Gt(0u), ::testing::Le(1600u))));

  // Stereo chunks must be even in size, so they hold whole two-sample frames, and hold at most
  // 3200 samples, which is the same 0.1 s of 1600 frames.
  EXPECT_THAT(
      f32.sizes(),
      Each(::testing::Truly([](std::size_t size) { return size % 2 == 0 && size <= 3200; })));
  const auto floats = f32.joined();
  // The loudest absolute float is compared with the int16 peak divided by 32768, within 0.05. For
  // example, a peak of 16384 should read near 0.5.
  const float float_peak = std::abs(*std::max_element(
      floats.begin(), floats.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }));
  EXPECT_NEAR(float_peak, static_cast<float>(peak_of(speech)) / 32768.0f, 0.05f);

  std::vector<std::uint16_t> shifted;
  // Unsigned samples are the signed ones offset by 32768, so -32768 becomes 0 and 0 becomes 32768.
  // The addition is done in int before the cast.
  for (const auto sample : speech) shifted.push_back(static_cast<std::uint16_t>(sample + 32768));
  EXPECT_EQ(u16.joined(), shifted);
}

// The server has no default layout beyond six channels; such a stream still opens.
TEST_F(PulseInputTest, AStreamOfEightChannelsOpensAndDeliversWholeFrames) {
  const std::vector<std::int16_t> speech = testing::speak("eight");
  auto device = microphone();
  ASSERT_TRUE(device);
  Chunks<float> f32;
  Errors errors;
  auto stream =
      device->build_input_stream({8, 16000, SampleFormat::F32}, f32.callback(), errors.callback());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream.value()->play());
  server.feed(speech);
  ASSERT_TRUE(f32.wait_for_samples(8 * speech.size()));
  EXPECT_THAT(f32.sizes(), Each(::testing::Truly([](std::size_t size) { return size % 8 == 0; })));
}

// The callback records itself as late if it runs after destroyed is set, which happens only once
// reset() has returned. wait_until_fed lets the rest of the fed audio play out, so a stray
// callback has time to show up before the check.
TEST_F(PulseInputTest, NoCallbackRunsOnceTheStreamIsDestroyed) {
  auto device = microphone();
  ASSERT_TRUE(device);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> late{false};
  std::atomic<int> calls{0};
  platform::I16Callback callback = [&](std::span<const std::int16_t>) {
    if (destroyed) late = true;
    std::this_thread::sleep_for(2ms);  // widens the window for a destructor that does not wait
    ++calls;
  };
  auto stream = device->build_input_stream({1, 16000, SampleFormat::I16}, callback, nullptr);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream.value()->play());
  // 16000 samples is one second at 16000 Hz, enough for ten callbacks before the stream is
  // destroyed.
  server.feed(std::vector<std::int16_t>(16000, 1000));
  // Polls for up to 1000 × 10 ms until ten callbacks have run.
  for (int i = 0; i < 1000 && calls < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(calls, 10);
  stream.value().reset();
  destroyed = true;
  ASSERT_TRUE(server.wait_until_fed());
  EXPECT_FALSE(late);
}

// Unloading the source makes the running stream report an error and removes the microphone from
// the list and the default. Once the source is loaded again, a freshly looked-up device streams
// the fed samples unchanged.
TEST_F(PulseInputTest, AnUnloadedSourceFailsTheStreamAndAReloadedOneWorks) {
  auto device = microphone();
  ASSERT_TRUE(device);
  Chunks<std::int16_t> before;
  Errors errors;
  auto stream = device->build_input_stream({1, 16000, SampleFormat::I16}, before.callback(),
                                           errors.callback());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream.value()->play());

  server.unload_mic();
  auto error = errors.wait_for_first();
  ASSERT_TRUE(error) << "the error callback did not run";
  EXPECT_FALSE(error->empty());

  // Only the speaker's monitor is left, and it is no microphone.
  EXPECT_EQ(input->default_input_device(), nullptr);
  EXPECT_THAT(names_of(input->input_devices().value()), Not(Contains(testing::kMicDescription)));
  // The handle taken before the unload no longer opens a stream.
  EXPECT_FALSE(device->build_input_stream({1, 16000, SampleFormat::I16}, before.callback(),
                                          errors.callback()));
  stream.value().reset();

  server.load_mic();
  auto returned = microphone();
  ASSERT_TRUE(returned);
  Chunks<std::int16_t> after;
  auto again = returned->build_input_stream({1, 16000, SampleFormat::I16}, after.callback(),
                                            errors.callback());
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again.value()->play());
  server.feed(std::vector<std::int16_t>(1600, 2000), false);
  ASSERT_TRUE(after.wait_for_samples(1600));
  EXPECT_THAT(after.joined(), Each(2000));
}

// After the server stops, the stream's error callback runs. The same input object, made before the
// stop, then lists the microphone of a server started afterwards.
TEST_F(PulseInputTest, ALostServerFailsTheStreamAndTheNextServerIsUsed) {
  auto device = microphone();
  ASSERT_TRUE(device);
  Chunks<std::int16_t> chunks;
  Errors errors;
  auto stream = device->build_input_stream({1, 16000, SampleFormat::I16}, chunks.callback(),
                                           errors.callback());
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream.value()->play());

  server.stop();
  ASSERT_TRUE(errors.wait_for_first()) << "the error callback did not run";
  stream.value().reset();

  testing::PulseServer next;
  auto devices = input->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_THAT(names_of(devices.value()), Contains(testing::kMicDescription));
}

class PulseOutputTest : public ::testing::Test {
 protected:
  // Skips devices whose name cannot be read, and returns null if listing fails or no name matches.
  std::shared_ptr<platform::OutputDevice> device_named(const std::string& name) {
    auto devices = output->output_devices();
    if (!devices) return nullptr;
    for (const auto& device : devices.value()) {
      if (device->name() && device->name().value() == name) return device;
    }
    return nullptr;
  }

  // Plays `sound` on the speaker at `volume` and returns how long sleep_until_end took to return.
  std::chrono::duration<double> play(const platform::DecodedSound& sound, float volume) {
    auto device = device_named(testing::kSinkDescription);
    if (!device) ADD_FAILURE() << "the speaker is not listed";
    if (!device) return {};
    auto opened = device->open();
    if (!opened) ADD_FAILURE() << opened.error();
    if (!opened) return {};
    auto player = opened.value()->create_player();
    if (!player) ADD_FAILURE() << player.error();
    if (!player) return {};
    player.value()->set_volume(volume);
    // The clock starts before append, so the duration covers queueing as well as playback.
    const auto start = std::chrono::steady_clock::now();
    auto appended = player.value()->append(sound);
    if (!appended) ADD_FAILURE() << appended.error();
    player.value()->sleep_until_end();
    return std::chrono::steady_clock::now() - start;
  }

  testing::PulseServer server;
  std::shared_ptr<platform::AudioOutput> output = adapters::make_audio_output();
};

// The added sink is listed after the test's sink. The default is read again at each call and
// follows set_default_sink.
TEST_F(PulseOutputTest, ListsSinksByDescriptionAndFindsTheDefault) {
  const std::string other = server.add_sink("other", "Other Speaker");
  auto devices = output->output_devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_THAT(names_of(devices.value()), ElementsAre(testing::kSinkDescription, "Other Speaker"));
  ASSERT_TRUE(output->default_output_device());
  EXPECT_EQ(output->default_output_device()->name().value(), testing::kSinkDescription);

  server.set_default_sink("other");
  ASSERT_TRUE(output->default_output_device());
  EXPECT_EQ(output->default_output_device()->name().value(), "Other Speaker");

  // A device that has gone does not open, so that a caller can fall back to another.
  auto gone = device_named("Other Speaker");
  ASSERT_TRUE(gone);
  // The id that add_sink returned names the module to unload.
  server.unload_module(other);
  EXPECT_FALSE(gone->open());
}

// A 0.43 s tone must keep sleep_until_end waiting at least 0.42 s, at full volume and at zero
// alike.
TEST_F(PulseOutputTest, PlayingLastsTheSoundsLengthAtAnyVolume) {
  for (const float volume : {1.0f, 0.0f}) {
    SCOPED_TRACE(volume);
    EXPECT_GE(play(tone(0.43), volume).count(), 0.42);  // the clocks may differ by a little
  }
}

TEST_F(PulseOutputTest, TheSpeakerHearsTheSoundAtItsVolume) {
  const struct {
    float volume;
    bool audible;
  } cases[] = {{1.0f, true}, {0.0f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    // The recording comes from the speaker's monitor. At volume 1 the peak must pass 5000 of the
    // tone's 9830; at volume 0 it must stay under 50.
    testing::Recording recording(server, testing::kMonitor);
    play(tone(0.43), c.volume);
    const int peak = peak_of(recording.stop());
    if (c.audible) {
      EXPECT_GT(peak, 5000);
    } else {
      EXPECT_LT(peak, 50);
    }
  }
}

class PulseVolumeTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::EndpointVolume> default_endpoint() {
    auto endpoint = provider->default_render_endpoint();
    if (!endpoint) ADD_FAILURE() << endpoint.error();
    return endpoint ? std::move(endpoint.value()) : nullptr;
  }

  testing::PulseServer server;
  std::shared_ptr<platform::EndpointVolumeProvider> provider = adapters::make_endpoint_volume();
};

// PA_VOLUME_NORM is 65536, so 0.15 sets both channels to 9830 (65536 × 0.15 = 9830.4, rounded
// down).
TEST_F(PulseVolumeTest, SetsAndReadsTheDefaultSinksVolumeAndMute) {
  auto endpoint = default_endpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_FLOAT_EQ(endpoint->master_volume().value(), 1.0f);
  EXPECT_FALSE(endpoint->muted().value());

  ASSERT_TRUE(endpoint->set_master_volume(0.15f));
  EXPECT_THAT(server.sink_volumes(), ElementsAre(9830u, 9830u));  // 0.15 of PA_VOLUME_NORM
  EXPECT_NEAR(endpoint->master_volume().value(), 0.15f, 1e-4f);

  ASSERT_TRUE(endpoint->set_muted(true));
  EXPECT_TRUE(server.sink_muted());
  EXPECT_TRUE(endpoint->muted().value());
  ASSERT_TRUE(endpoint->set_muted(false));
  EXPECT_FALSE(server.sink_muted());
  EXPECT_FALSE(endpoint->muted().value());

  // A sink raised above 100% reads above 1 and can be put back as it was.
  server.pactl_ok({"set-sink-volume", testing::kSink, "150%"});
  // 150% of 65536 is 98304, so the volume reads 1.5, and writing it back after setting 0.15
  // restores 98304 on both channels.
  const float raised = endpoint->master_volume().value();
  EXPECT_NEAR(raised, 1.5f, 1e-3f);
  ASSERT_TRUE(endpoint->set_master_volume(0.15f));
  ASSERT_TRUE(endpoint->set_master_volume(raised));
  EXPECT_THAT(server.sink_volumes(), ElementsAre(98304u, 98304u));
}

TEST_F(PulseVolumeTest, TheBalanceBetweenChannelsSurvivesADuckAndItsRestore) {
  server.pactl_ok({"set-sink-volume", testing::kSink, "100%", "60%"});
  auto endpoint = default_endpoint();
  ASSERT_TRUE(endpoint);
  const float saved = endpoint->master_volume().value();
  EXPECT_FLOAT_EQ(saved, 1.0f) << "the loudest channel";

  ASSERT_TRUE(endpoint->set_master_volume(0.15f));
  const auto ducked = server.sink_volumes();
  ASSERT_EQ(ducked.size(), 2u);
  EXPECT_EQ(ducked[0], 9830u);
  EXPECT_NEAR(static_cast<double>(ducked[1]), 0.6 * 9830, 1.0);

  ASSERT_TRUE(endpoint->set_master_volume(saved));
  const auto restored = server.sink_volumes();
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0], 65536u);
  EXPECT_NEAR(static_cast<double>(restored[1]), 0.6 * 65536, 8.0);
}

TEST_F(PulseVolumeTest, AnEndpointIsTheDefaultSinkAtTheTimeOfTheCall) {
  server.add_sink("other", "Other Speaker");
  auto speaker = default_endpoint();
  server.set_default_sink("other");
  auto other = default_endpoint();
  ASSERT_TRUE(speaker);
  ASSERT_TRUE(other);

  ASSERT_TRUE(other->set_master_volume(0.5f));
  ASSERT_TRUE(speaker->set_muted(true));
  EXPECT_THAT(server.sink_volumes("other"), ElementsAre(32768u, 32768u));
  EXPECT_THAT(server.sink_volumes(testing::kSink), ElementsAre(65536u, 65536u));
  EXPECT_TRUE(server.sink_muted(testing::kSink));
  EXPECT_FALSE(server.sink_muted("other"));
}

}  // namespace
}  // namespace lirra
