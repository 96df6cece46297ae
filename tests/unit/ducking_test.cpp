/*
 * Tests that volume ducking around recording follows the cues. With cues on, the duck or mute is
 * applied by a detached thread only after the start cue finishes, and the restore runs inside the
 * stop call, before the stop cue is queued. The fixture wires a fake audio output and a fake
 * endpoint volume into a Capture. Tests drive activity by setting the shared flags and calling
 * duck_and_cue. The endpoint fake records each call, so tests check both call lists and device
 * state, and every restore follows the mode saved when the duck happened.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/capture.h"
#include "engine_support.h"
#include "lib/status_listeners.h"
#include "platform/fake/fake_audio_output.h"
#include "platform/fake/fake_endpoint_volume.h"
#include "playback/ducking.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"

namespace lirra {
namespace {

using platform::FakeAudioOutput;
using platform::FakeEndpointVolumeProvider;
using Step = FakeEndpointVolumeProvider::Step;
using Call = FakeEndpointVolumeProvider::Call;
using Device = FakeEndpointVolumeProvider::Device;

// Each test gets a fresh fixture: one output device, and an endpoint that starts unmuted at volume
// 0.8, the value every restore is checked against.
struct DuckingFixture : ::testing::Test {
  shell::FakeApp app;
  std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
  std::shared_ptr<FakeEndpointVolumeProvider> endpoint =
      std::make_shared<FakeEndpointVolumeProvider>();
  std::shared_ptr<Engine> engine = testing::idle_engine(app);
  std::shared_ptr<audio::SharedState> shared = std::make_shared<audio::SharedState>();
  // Members are initialised in declaration order, and ports() reads output and endpoint, so both
  // must stay declared above capture.
  audio::Capture capture{app, engine, shared, {}, ports()};

  platform::Platform ports() const {
    platform::Platform result;
    result.audio_output = output;
    result.endpoint_volume = endpoint;
    return result;
  }

  DuckingFixture() {
    output->set_devices({{"speakers", "Speakers"}}, 0);
    output->set_time_scale(0.05);
    endpoint->set_device({false, 0.8f});
  }

  ~DuckingFixture() override {
    // Held plays and blocked endpoint steps are released first; otherwise a duck thread could
    // never end, and duck_threads_done would wait out its full 30 seconds.
    output->release_plays();
    endpoint->release();  // lets a failed test's blocked duck end
    EXPECT_TRUE(duck_threads_done());
    EXPECT_TRUE(output->wait_until_idle());
  }

  // Starts from the built-in config each time, so only these three fields differ between calls.
  void configure(audio::Mode mode, DuckingMode ducking, bool play_cues) {
    audio::Config config = audio::Config::built_in();
    config.mode = mode;
    config.ducking = ducking;
    config.play_cues = play_cues;
    capture.apply_config(config);
  }

  // Sets the flag the capture reads and then runs the same hook the capture runs when activity
  // changes.
  void set_recording(bool on) {
    shared->recording = on;
    duck_and_cue(capture);
  }

  // A detached duck-after-cue thread holds a reference to the ducking state until it ends.
  bool duck_threads_done() {
    // The count is 1 once only capture holds the state; it is polled every millisecond for up to
    // 30 seconds.
    return testing::eventually([&] { return capture.ducking.use_count() == 1; },
                               std::chrono::seconds(30), std::chrono::milliseconds(1));
  }

  // Copies under the ducking mutex because a duck thread may be writing saved at the same moment.
  std::optional<SavedVolume> saved() {
    std::lock_guard lock(capture.ducking->mutex);
    return capture.ducking->saved;
  }
};

TEST_F(DuckingFixture, PushToTalkDucksAfterTheStartCueAndRestoresBeforeTheStopCue) {
  configure(audio::Mode::PushToTalk, DuckingMode::Duck, true);
  std::vector<Device> device_when_queued;
  // Snapshots the endpoint each time a cue is queued, so entry 1 shows the volume at the moment
  // the stop cue was queued.
  output->set_on_queue(
      [&](const platform::FakePlay&) { device_when_queued.push_back(endpoint->device()); });
  // Holding plays keeps the start cue unfinished, so the duck thread has to wait and the endpoint
  // stays untouched.
  output->hold_plays();

  set_recording(true);
  ASSERT_TRUE(output->wait_for_plays(1));
  EXPECT_EQ(endpoint->device(), (Device{false, 0.8f}));  // the start cue plays at the old volume
  EXPECT_TRUE(endpoint->calls().empty());

  output->release_plays();
  ASSERT_TRUE(endpoint->wait_for_device({false, 0.15f}));
  ASSERT_TRUE(duck_threads_done());
  ASSERT_TRUE(saved().has_value());
  EXPECT_EQ(saved()->volume, 0.8f);
  EXPECT_EQ(saved()->mode, DuckingMode::Duck);
  EXPECT_FALSE(saved()->muted);

  set_recording(false);
  EXPECT_EQ(endpoint->device(), (Device{false, 0.8f}));  // restored before the hook returned
  EXPECT_FALSE(saved().has_value());
  ASSERT_TRUE(output->wait_for_plays(2));
  ASSERT_TRUE(output->wait_until_idle());
  ASSERT_EQ(device_when_queued.size(), 2u);
  EXPECT_EQ(device_when_queued[1], (Device{false, 0.8f}));  // the stop cue starts after it
  // Duck mode changes only the volume, so no call may touch mute.
  for (const Call& call : endpoint->calls()) EXPECT_NE(call.step, Step::SetMute);
}

TEST_F(DuckingFixture, AReleaseBeforeTheStartCueEndsDucksNothing) {
  configure(audio::Mode::PushToTalk, DuckingMode::Duck, true);
  output->hold_plays();
  set_recording(true);
  ASSERT_TRUE(output->wait_for_plays(1));

  // The stop comes while nothing is saved, so it restores nothing; when the held cue ends, the
  // duck thread sees recording off and skips the duck.
  set_recording(false);
  output->release_plays();
  ASSERT_TRUE(duck_threads_done());
  ASSERT_TRUE(output->wait_until_idle());
  EXPECT_TRUE(endpoint->calls().empty());
  EXPECT_FALSE(saved().has_value());
  const auto plays = output->plays();
  ASSERT_EQ(plays.size(), 2u);
  // The second play is the stop cue, identified by its sample count.
  EXPECT_EQ(plays[1].sound.samples.size(), 19845u * 2);  // the glass stop sound
}

TEST_F(DuckingFixture, MutesAsSoonAsThereIsNoCueToWaitFor) {
  configure(audio::Mode::PushToTalk, DuckingMode::Mute, false);
  // With cues off there is nothing to wait for, so the mute is applied inside the hook.
  set_recording(true);
  EXPECT_EQ(endpoint->device(), (Device{true, 0.8f}));  // before the hook returned
  set_recording(false);
  EXPECT_EQ(endpoint->device(), (Device{false, 0.8f}));

  // With cues on but no output device the cue thread ends at once and the mute follows.
  output->set_devices({}, std::nullopt);
  configure(audio::Mode::PushToTalk, DuckingMode::Mute, true);
  set_recording(true);
  EXPECT_TRUE(endpoint->wait_for_device({true, 0.8f}));
  ASSERT_TRUE(duck_threads_done());
  set_recording(false);
  EXPECT_EQ(endpoint->device(), (Device{false, 0.8f}));
}

// Continuous mode counts armed as activity and ignores recording; the other modes do the reverse,
// and cues.active follows the same rule as the mute.
TEST_F(DuckingFixture, ActivityFollowsArmedInContinuousModeAndRecordingOtherwise) {
  struct Case {
    audio::Mode mode;
    bool armed;
    bool recording;
    bool active;
  };
  const Case cases[] = {
      {audio::Mode::Continuous, true, false, true},  {audio::Mode::Continuous, false, true, false},
      {audio::Mode::PushToTalk, true, false, false}, {audio::Mode::PushToTalk, false, true, true},
      {audio::Mode::Toggle, true, false, false},     {audio::Mode::Toggle, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.mode)) + (c.armed ? " armed" : "") +
                 (c.recording ? " recording" : ""));
    configure(c.mode, DuckingMode::Mute, false);
    shared->armed = c.armed;
    shared->recording = c.recording;
    duck_and_cue(capture);
    EXPECT_EQ(endpoint->device().muted, c.active);
    EXPECT_EQ(capture.cues.active.load(), c.active);
    shared->armed = false;
    shared->recording = false;
    duck_and_cue(capture);
    EXPECT_FALSE(endpoint->device().muted);
  }
}

// Mute sets only the mute flag, and Duck sets only the volume to 0.15, even raising 0.1 up to
// 0.15. Both fields are saved, so the stop writes back exactly what was there.
TEST_F(DuckingFixture, EachModeChangesOnlyItsOwnControlAndPutsBackWhatWasThere) {
  struct Case {
    const char* name;
    DuckingMode mode;
    Device before;
    Device ducked;
  };
  const Case cases[] = {
      {"mute", DuckingMode::Mute, {false, 0.8f}, {true, 0.8f}},
      {"mute on a muted device", DuckingMode::Mute, {true, 0.8f}, {true, 0.8f}},
      {"duck", DuckingMode::Duck, {false, 0.8f}, {false, 0.15f}},
      {"duck below the duck level", DuckingMode::Duck, {false, 0.1f}, {false, 0.15f}},
      {"duck on a muted device", DuckingMode::Duck, {true, 0.5f}, {true, 0.15f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint->set_device(c.before);
    configure(audio::Mode::PushToTalk, c.mode, false);
    set_recording(true);
    EXPECT_EQ(endpoint->device(), c.ducked);
    ASSERT_TRUE(saved().has_value());
    EXPECT_EQ(saved()->muted, c.before.muted);
    EXPECT_EQ(saved()->volume, c.before.volume);
    set_recording(false);
    EXPECT_EQ(endpoint->device(), c.before);
  }
}

TEST_F(DuckingFixture, TheRestoreFollowsTheSavedModeNotTheCurrentSetting) {
  // The duck is saved in Duck mode, and the setting is then switched away. The restore must still
  // put 0.8 back, because it goes by saved->mode.
  for (DuckingMode now : {DuckingMode::Off, DuckingMode::Mute}) {
    SCOPED_TRACE(std::string(audio::to_text(now)));
    configure(audio::Mode::PushToTalk, DuckingMode::Duck, false);
    set_recording(true);
    EXPECT_EQ(endpoint->device(), (Device{false, 0.15f}));
    configure(audio::Mode::PushToTalk, now, false);
    set_recording(false);
    EXPECT_EQ(endpoint->device(), (Device{false, 0.8f}));
  }
}

// Whichever step fails, the device is left as it was and nothing is saved, so the stop makes no
// endpoint calls at all.
TEST_F(DuckingFixture, AFailingStepDucksNothingAndLeavesNothingToRestore) {
  const std::pair<DuckingMode, Step> cases[] = {
      {DuckingMode::Duck, Step::Open},      {DuckingMode::Duck, Step::GetMute},
      {DuckingMode::Duck, Step::GetVolume}, {DuckingMode::Duck, Step::SetVolume},
      {DuckingMode::Mute, Step::SetMute},
  };
  for (const auto& [mode, step] : cases) {
    SCOPED_TRACE(static_cast<int>(step));
    configure(audio::Mode::PushToTalk, mode, false);
    endpoint->set_failing(step);
    set_recording(true);
    EXPECT_EQ(endpoint->device(), (Device{false, 0.8f}));
    EXPECT_FALSE(saved().has_value());
    const auto calls = endpoint->calls().size();
    set_recording(false);
    EXPECT_EQ(endpoint->calls().size(), calls);  // the stop touches nothing

    endpoint->set_failing(step, false);  // the next activation tries again
    set_recording(true);
    EXPECT_TRUE(saved().has_value());
    set_recording(false);
    EXPECT_EQ(endpoint->device(), (Device{false, 0.8f}));
  }
}

TEST_F(DuckingFixture, ASecondActivityReportDucksNothingMore) {
  configure(audio::Mode::PushToTalk, DuckingMode::Duck, true);
  set_recording(true);
  ASSERT_TRUE(endpoint->wait_for_device({false, 0.15f}));
  ASSERT_TRUE(duck_threads_done());
  const auto calls = endpoint->calls();

  // With no cue change there is no cue thread, so the duck runs in the hook; it sees a saved value
  // and makes no endpoint calls.
  set_recording(true);  // no cue change, so the duck runs here and finds the saved value
  EXPECT_EQ(endpoint->calls(), calls);
  EXPECT_EQ(output->plays().size(), 1u);
  EXPECT_EQ(saved()->volume, 0.8f);

  set_recording(false);
  EXPECT_EQ(endpoint->device(), (Device{false, 0.8f}));
}

TEST_F(DuckingFixture, AStopDuringTheDuckAfterTheCueWaitsForItAndRestores) {
  configure(audio::Mode::PushToTalk, DuckingMode::Duck, true);
  // Pauses the duck thread inside its first Open, after the start cue has ended, so the stop can
  // be started while the duck is in progress.
  endpoint->block_next(Step::Open);
  set_recording(true);
  ASSERT_TRUE(endpoint->wait_until_blocked());  // the cue is over and the duck has begun

  shared->recording = false;
  std::atomic<bool> stopped{false};
  // The stop runs on its own thread because it waits on the ducking mutex until the paused duck
  // finishes.
  std::thread stop([&] {
    duck_and_cue(capture);
    stopped = true;
  });
  EXPECT_FALSE(stopped.load());  // it cannot take the saved value out while the duck runs
  EXPECT_EQ(output->plays().size(), 1u);

  endpoint->release();
  stop.join();
  EXPECT_EQ(endpoint->device(), (Device{false, 0.8f}));
  EXPECT_FALSE(saved().has_value());
  // The first four calls are the duck, reading the old state and lowering the volume. The last two
  // are the restore, which opens the endpoint again and puts back 0.8 without touching mute.
  const std::vector<Call> expected = {{Step::Open},      {Step::GetMute},
                                      {Step::GetVolume}, {Step::SetVolume, 0.15f},
                                      {Step::Open},      {Step::SetVolume, 0.8f}};
  EXPECT_EQ(endpoint->calls(), expected);
  EXPECT_TRUE(output->wait_for_plays(2));  // and the stop cue follows
}

}  // namespace
}  // namespace lirra
