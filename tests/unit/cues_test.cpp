/*
 * Tests the cue sounds and the `Cues` player. The embedded WAV files are checked byte by byte
 * against a canonical 44-byte PCM header, then decoded to confirm channel count, frame count and
 * peak. `CuesFixture` drives a `Cues` over a `FakeAudioOutput` sped up a hundredfold. There,
 * `set_active` returns an optional thread, and `finish` joins it before `plays()` is read. The
 * `CueOutput` cases call `play_blocking` directly, to pin how a device is chosen and that opened
 * streams are closed again. `TestCueFixture` builds a full `audio::Capture`, so `test_cue` runs
 * with applied config.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "audio/capture.h"
#include "cues/cue_sounds.h"
#include "cues/cues.h"
#include "engine_support.h"
#include "platform/fake/fake_audio_output.h"
#include "shell/fake/fake_shell.h"

namespace lirra {
namespace {

using platform::DecodedSound;
using platform::FakeAudioOutput;
using platform::FakeOutputDeviceSpec;

// Reads a little-endian 32-bit value by walking the four bytes from the highest offset down,
// shifting each into the low end; bytes 10 00 00 00 give 16. The offset plus four must lie inside
// the span, which is why the test asserts the file size first.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

// Little-endian 16-bit read: the byte at the offset is the low half and the next byte is shifted
// into the high half.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// Four raw bytes as a string, for comparing chunk tags such as "RIFF" or "fmt ".
std::string tag_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset), 4);
}

// Records a test failure if decoding fails, then returns an empty `DecodedSound` so the caller's
// size checks fail instead of reading a missing value.
DecodedSound decoded(std::span<const std::uint8_t> bytes) {
  auto sound = platform::decode_wav(bytes);
  EXPECT_TRUE(sound.ok());
  return sound ? sound.value() : DecodedSound{};
}

// One embedded sound and the header values expected of it; `bytes` is the accessor that returns
// the embedded file.
struct SoundCase {
  const char* name;
  std::span<const std::uint8_t> (*bytes)();
  std::uint16_t channels;
  std::uint32_t frames;
  std::uint32_t data_bytes;
  std::size_t file_bytes;
};

// Each file must be a 44-byte header followed by exactly `data_bytes` of 16-bit PCM at 44100 Hz.
// For glass start, 18963 frames × 2 channels × 2 bytes = 75852 data bytes, and adding 44 gives
// 75896. The click files hold 3969 × 1 × 2 = 7938 data bytes.
TEST(CueSounds, AreCanonicalWavFilesOfTheirLengthsPeakingAtExactly9830) {
  const SoundCase cases[] = {
      {"glass start", cues::glass_start_wav, 2, 18963, 75852, 75896},
      {"glass stop", cues::glass_stop_wav, 2, 19845, 79380, 79424},
      {"click start", cues::click_start_wav, 1, 3969, 7938, 7982},
      {"click stop", cues::click_stop_wav, 1, 3969, 7938, 7982},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.bytes();
    // Asserted first so every fixed-offset read below stays inside the file.
    ASSERT_EQ(bytes.size(), c.file_bytes);
    EXPECT_EQ(tag_at(bytes, 0), "RIFF");
    // The RIFF size counts everything after its own eight bytes of tag and length: 75896 − 8 =
    // 75888 for glass start.
    EXPECT_EQ(u32_at(bytes, 4), c.file_bytes - 8);
    EXPECT_EQ(tag_at(bytes, 8), "WAVE");
    EXPECT_EQ(tag_at(bytes, 12), "fmt ");
    EXPECT_EQ(u32_at(bytes, 16), 16u);
    EXPECT_EQ(u16_at(bytes, 20), 1u);  // linear PCM
    EXPECT_EQ(u16_at(bytes, 22), c.channels);
    EXPECT_EQ(u32_at(bytes, 24), 44100u);
    // Byte rate is sample rate × 2 bytes × channels: 176400 for stereo, 88200 for mono.
    EXPECT_EQ(u32_at(bytes, 28), 44100u * 2 * c.channels);
    EXPECT_EQ(u16_at(bytes, 32), 2 * c.channels);
    EXPECT_EQ(u16_at(bytes, 34), 16u);
    EXPECT_EQ(tag_at(bytes, 36), "data");
    EXPECT_EQ(u32_at(bytes, 40), c.data_bytes);

    const DecodedSound sound = decoded(bytes);
    EXPECT_EQ(sound.channels, c.channels);
    EXPECT_EQ(sound.sample_rate, 44100u);
    // The decoder yields one sample per channel per frame, so glass start must give 18963 × 2 =
    // 37926 samples.
    ASSERT_EQ(sound.samples.size(), std::size_t{c.frames} * c.channels);
    int peak = 0;
    // Each sample is widened to `int` before `abs`, so even −32768 has a representable magnitude.
    for (std::int16_t sample : sound.samples) peak = std::max(peak, std::abs(int{sample}));
    EXPECT_EQ(peak, 9830);
  }
  // The glass start and stop sounds must be distinct buffers. The click choice must hand back the
  // very bytes of the click accessors, compared by data pointer.
  EXPECT_NE(cues::sound_for(CueSound::Glass, true).data(),
            cues::sound_for(CueSound::Glass, false).data());
  EXPECT_EQ(cues::sound_for(CueSound::Click, true).data(), cues::click_start_wav().data());
  EXPECT_EQ(cues::sound_for(CueSound::Click, false).data(), cues::click_stop_wav().data());
}

// A `Cues` on a fake output whose plays are a hundredth of their real length.
struct CuesFixture : ::testing::Test {
  // Declared before `cues` so the shared output already exists when `Cues` is constructed from it.
  std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
  Cues cues{output};

  CuesFixture() {
    // Two devices with the first as default; each play records the id of the device it ran on.
    output->set_devices({{"speakers", "Speakers"}, {"usb", "USB Headset"}}, 0);
    output->set_time_scale(0.01);
  }
  // Every test must leave the fake output with no play still running.
  ~CuesFixture() override { EXPECT_TRUE(output->wait_until_idle()); }

  // An `ASSERT` in this void helper ends only the helper, so a missing thread is reported and the
  // join is skipped.
  static void finish(std::optional<cues::CueThread> cue) {
    ASSERT_TRUE(cue.has_value());
    cue->join();
  }

  // Samples are interleaved, so frames are the sample count divided by the channel count.
  std::size_t played_frames(std::size_t index) {
    const auto plays = output->plays();
    return plays.at(index).sound.samples.size() / plays.at(index).sound.channels;
  }
};

TEST_F(CuesFixture, OnlyAChangeOfActivityPlays) {
  // Only a change of the active flag starts a cue; asking for the current state returns no thread.
  EXPECT_FALSE(cues.set_active(false).has_value());  // inactive already
  EXPECT_TRUE(output->plays().empty());

  auto first = cues.set_active(true);
  // Asked while the first cue may still be playing; the flag is already true, so nothing new is
  // queued.
  auto second = cues.set_active(true);
  EXPECT_FALSE(second.has_value());
  finish(std::move(first));
  ASSERT_EQ(output->plays().size(), 1u);
  // 18963 frames identifies glass start in the table above.
  EXPECT_EQ(played_frames(0), 18963u);  // the glass start sound

  finish(cues.set_active(false));
  ASSERT_EQ(output->plays().size(), 2u);
  EXPECT_EQ(played_frames(1), 19845u);  // the glass stop sound
}

TEST_F(CuesFixture, CuesOffStillTracksActivitySoTheStopPlaysOnceCuesAreBackOn) {
  cues.play_cues = false;
  // With `play_cues` off no thread comes back, yet `active` is still set, so the later false call
  // is a real change and plays.
  EXPECT_FALSE(cues.set_active(true).has_value());
  EXPECT_TRUE(cues.active.load());
  cues.play_cues = true;
  // Switching the sound between start and stop shows that the stop uses the sound chosen at that
  // moment.
  cues.sound = CueSound::Click;
  finish(cues.set_active(false));
  ASSERT_EQ(output->plays().size(), 1u);
  EXPECT_EQ(output->plays()[0].sound.samples, decoded(cues::click_stop_wav()).samples);
}

TEST_F(CuesFixture, TheVolumeIsSetBeforeTheSoundIsQueued) {
  cues.volume = 0.25f;
  finish(cues.set_active(true));
  ASSERT_EQ(output->plays().size(), 1u);
  // `volume_when_queued` records the output volume at queue time, so 0.25 here proves the volume
  // was set first.
  EXPECT_EQ(output->plays()[0].volume_when_queued, 0.25f);
}

TEST_F(CuesFixture, AThreadWaitingOnTheCueGoesOnAtOnceWhenThereIsNoOutputAtAll) {
  // No devices and no default: even the named device opens nothing, yet the returned thread still
  // ends.
  output->set_devices({}, std::nullopt);
  cues.device = "Speakers";
  finish(cues.set_active(true));
  EXPECT_TRUE(output->opened().empty());

  // A default-built `Cues` has no output port; `set_active` still returns a thread that can be
  // joined.
  Cues without_port;  // no audio output port at all
  finish(without_port.set_active(true));
  EXPECT_TRUE(output->plays().empty());
}

TEST_F(CuesFixture, VolumeZeroStillTakesTheWholeLengthOfTheSound) {
  // Real time here: 18963 frames at 44100 Hz last about 430 ms, the lower bound checked below, so
  // a silent cue must not be cut short.
  output->set_time_scale(1.0);
  cues.volume = 0.0f;
  const auto start = std::chrono::steady_clock::now();
  finish(cues.set_active(true));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(430));
  ASSERT_EQ(output->plays().size(), 1u);
  EXPECT_EQ(output->plays()[0].volume_when_queued, 0.0f);
  EXPECT_TRUE(output->plays()[0].finished);
}

// One device-choice scenario; `played_on` is compared with the play's device id, and none means
// nothing may play.
struct DeviceCase {
  const char* name;
  std::vector<FakeOutputDeviceSpec> devices;
  std::optional<std::size_t> default_index;
  bool enumeration_fails;
  std::optional<std::string> cue_device;
  std::optional<std::string> played_on;  // label; none = nothing plays
};

TEST(CueOutput, PicksTheNamedDeviceElseTheDefaultElseTheFirstThatOpens) {
  const FakeOutputDeviceSpec speakers{"speakers", "Speakers"};
  const FakeOutputDeviceSpec usb{"usb", "USB Headset"};
  // Same name as `usb` but with its third field false; in the cases below such specs are never
  // played on.
  const FakeOutputDeviceSpec usb_closed{"usb-closed", "USB Headset", false};
  const FakeOutputDeviceSpec usb_other{"usb-2", "USB Headset"};
  const FakeOutputDeviceSpec unreadable{"unreadable", std::nullopt};
  const FakeOutputDeviceSpec speakers_closed{"speakers-closed", "Speakers", false};
  const FakeOutputDeviceSpec hdmi{"hdmi", "HDMI"};
  // Fourth field true: the "no player" case shows that nothing plays on a device built this way,
  // even as the default.
  const FakeOutputDeviceSpec no_player{"no-player", "Speakers", true, true};
  // Name matching is exact and case-sensitive. An unmatched name, an unopenable match or a failed
  // enumeration falls back to the default. A default that does not open falls to the next device
  // that opens. With no default, nothing plays even though devices exist.
  const DeviceCase cases[] = {
      {"no name plays on the default", {speakers, usb}, 0, false, std::nullopt, "speakers"},
      {"an exact name", {speakers, usb}, 0, false, "USB Headset", "usb"},
      {"a name in other letter case", {speakers, usb}, 0, false, "usb headset", "speakers"},
      {"a name no device has", {speakers, usb}, 0, false, "Bluetooth", "speakers"},
      {"unreadable names are skipped", {unreadable, usb}, 0, false, "USB Headset", "usb"},
      {"the first of that name that opens",
       {speakers, usb_closed, usb_other},
       0,
       false,
       "USB Headset",
       "usb-2"},
      {"none of that name opens", {speakers, usb_closed}, 0, false, "USB Headset", "speakers"},
      {"the enumeration fails", {speakers, usb}, 0, true, "USB Headset", "speakers"},
      {"the default does not open", {speakers_closed, hdmi}, 0, false, std::nullopt, "hdmi"},
      {"no default", {speakers, usb}, std::nullopt, false, std::nullopt, std::nullopt},
      {"nothing opens", {speakers_closed}, 0, false, std::nullopt, std::nullopt},
      {"no player", {no_player}, 0, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = std::make_shared<FakeAudioOutput>();
    output->set_devices(c.devices, c.default_index);
    output->set_enumeration_fails(c.enumeration_fails);
    output->set_time_scale(0.01);
    // The arguments are output, device name, WAV bytes and volume; the call returns only once the
    // play has finished.
    cues::play_blocking({output, c.cue_device, cues::click_start_wav(), 1.0f});
    const auto plays = output->plays();
    if (c.played_on) {
      ASSERT_EQ(plays.size(), 1u);
      EXPECT_EQ(plays[0].device, *c.played_on);
      EXPECT_TRUE(plays[0].finished);
    } else {
      EXPECT_TRUE(plays.empty());
    }
    EXPECT_EQ(output->open_streams(), 0u);  // each cue closes what it opened
  }
}

TEST(CueOutput, BytesThatAreNotAPlayableWavFileEndTheCueQuietly) {
  auto output = std::make_shared<FakeAudioOutput>();
  output->set_devices({{"speakers", "Speakers"}}, 0);
  // A RIFF header with a zero length and a form type other than WAVE; it must be rejected before
  // any stream opens.
  const std::uint8_t garbage[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
  cues::play_blocking({output, std::nullopt, garbage, 1.0f});
  EXPECT_TRUE(output->plays().empty());
  EXPECT_EQ(output->open_streams(), 0u);
}

struct TestCueFixture : ::testing::Test {
  shell::FakeApp app;
  std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
  std::shared_ptr<Engine> engine = testing::idle_engine(app);
  // Built from `ports()`, which reads `output`. Members initialise in declaration order, so
  // `output`, `app` and `engine` must be declared above `capture`.
  audio::Capture capture{app, engine, std::make_shared<audio::SharedState>(), {}, ports()};

  platform::Platform ports() const {
    platform::Platform result;
    result.audio_output = output;
    return result;
  }

  TestCueFixture() {
    output->set_devices({{"speakers", "Speakers"}, {"usb", "USB Headset"}}, 0);
    output->set_time_scale(0.01);
  }
  ~TestCueFixture() override { EXPECT_TRUE(output->wait_until_idle()); }
};

TEST_F(TestCueFixture, PlaysTheChosenStartSoundWhateverPlayCuesSaysAndLeavesActivityAlone) {
  audio::Config config = audio::Config::built_in();
  config.play_cues = false;
  config.cue_sound = CueSound::Click;
  config.cue_volume = 0.5f;
  config.cue_device = "USB Headset";
  capture.apply_config(config);

  // `test_cue` plays in the background, so the test waits for the play and then for idle before
  // reading it.
  cues::test_cue(capture.cues);
  ASSERT_TRUE(output->wait_for_plays(1));
  ASSERT_TRUE(output->wait_until_idle());
  const auto play = output->plays()[0];
  // The `cue_device` "USB Headset" from the config resolves to the usb id.
  EXPECT_EQ(play.device, "usb");
  EXPECT_EQ(play.volume_when_queued, 0.5f);
  EXPECT_EQ(play.sound.samples, decoded(cues::click_start_wav()).samples);
  // The test cue leaves the activity flag false.
  EXPECT_FALSE(capture.cues.active.load());

  // The activity cue behaves as if there had been no test: with cues on it still sees the change.
  capture.cues.play_cues = true;
  // Because `active` stayed false, true is a change and returns a thread; that cue is the second
  // play.
  auto cue = capture.cues.set_active(true);
  ASSERT_TRUE(cue.has_value());
  cue->join();
  EXPECT_EQ(output->plays().size(), 2u);
}

}  // namespace
}  // namespace lirra
