/*
 * Checks Capture and its SharedState. It covers the built-in settings record they start from, how
 * apply_config copies a record into the shared state and into the cue fields, and when the device
 * generation counter moves. It also covers how status() is built from the flags and the engine,
 * and how show_status sends the status event and then applies the pill rule. Each test gets a
 * fresh fixture: a FakeApp, an idle engine, and a Capture built on a SharedState whose pointer the
 * fixture also keeps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/capture.h"
#include "audio/status_event.h"
#include "engine_support.h"
#include "lib/overlay.h"
#include "shell/fake/fake_shell.h"

namespace lirra {
namespace {

using shell::FakeApp;

struct CaptureFixture : ::testing::Test {
  FakeApp app;
  std::shared_ptr<Engine> engine = testing::idle_engine(app);
  std::shared_ptr<audio::SharedState> shared = std::make_shared<audio::SharedState>();
  // Declared after app, engine and shared, so all three exist when Capture is constructed from
  // them.
  std::shared_ptr<audio::Capture> capture = std::make_shared<audio::Capture>(app, engine, shared);

  audio::Config with_device(std::optional<std::string> device) {
    audio::Config config = audio::Config::built_in();
    config.device = std::move(device);
    return config;
  }
};

TEST_F(CaptureFixture, StartsWithTheBuiltInRecord) {
  EXPECT_EQ(shared->config_snapshot(), audio::Config::built_in());
  EXPECT_EQ(shared->config_snapshot().model_id, "base.en");
  EXPECT_EQ(shared->sample_rate.load(), 16000u);
  EXPECT_FLOAT_EQ(capture->cues.volume.load(), 1.0f);
  EXPECT_TRUE(capture->cues.play_cues.load());
  EXPECT_FALSE(capture->cues.active.load());
}

// Each pair applies before and then after, and counts only the change made by the second call. The
// counter moves by one whenever the optional device name differs, including to or from none, and
// the comparison is case-sensitive. The same name twice, or none twice, leaves it alone.
TEST_F(CaptureFixture, DeviceGenerationMovesOnlyWhenTheMicrophoneNameChanges) {
  const std::tuple<std::optional<std::string>, std::optional<std::string>, std::uint32_t> cases[] =
      {
          {std::nullopt, std::nullopt, 0}, {"USB Mic", "USB Mic", 0}, {std::nullopt, "USB Mic", 1},
          {"USB Mic", std::nullopt, 1},    {"USB Mic", "Headset", 1}, {"USB Mic", "usb mic", 1},
      };
  for (const auto& [before, after, moves] : cases) {
    capture->apply_config(with_device(before));
    const auto start = shared->device_generation.load();
    capture->apply_config(with_device(after));
    EXPECT_EQ(shared->device_generation.load() - start, moves)
        << before.value_or("null") << " -> " << after.value_or("null");
  }
}

TEST_F(CaptureFixture, CueFieldsAreCopiedWithTheVolumeLimited) {
  // Volumes are limited to the range 0 to 1, and a NaN or infinite volume is used as 1.
  const std::pair<float, float> volumes[] = {
      {1.5f, 1.0f},
      {-0.2f, 0.0f},
      {0.4f, 0.4f},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f},
      {std::numeric_limits<float>::infinity(), 1.0f},
  };
  for (const auto& [given, used] : volumes) {
    audio::Config config = audio::Config::built_in();
    config.cue_volume = given;
    config.play_cues = false;
    config.cue_sound = CueSound::Click;
    config.cue_device = "Speakers";
    capture->apply_config(config);
    EXPECT_EQ(capture->cues.volume.load(), used) << given;
    EXPECT_FALSE(capture->cues.play_cues.load());
    EXPECT_EQ(capture->cues.sound.load(), CueSound::Click);
    EXPECT_EQ(capture->cues.device_copy(), "Speakers");
    // The record itself keeps what the page sent.
    const float stored = shared->config_snapshot().cue_volume;
    // NaN never equals itself, so a stored NaN is matched with isnan instead.
    EXPECT_TRUE(stored == given || (std::isnan(stored) && std::isnan(given)));
  }
}

TEST_F(CaptureFixture, RejectedRecordLeavesTheSettingsInForce) {
  audio::Config first = audio::Config::built_in();
  first.language = "fr";
  capture->apply_config(first);
  // deserialize refuses this partial record, and since nothing is applied, the settings from first
  // stay in force.
  auto rejected = audio::Config::deserialize(Json::parse(R"({"language":"de"})"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(shared->config_snapshot(), first);
}

TEST_F(CaptureFixture, StatusReadsTheFlagsAndTheEngineNotTheSettings) {
  shared->armed = true;
  shared->busy = true;
  const audio::Status status = capture->status();
  // Only the flags set above and the idle engine show: recording stays false, engineRunning is
  // false and modelId is null.
  EXPECT_EQ(status.serialize(),
            R"({"armed":true,"recording":false,"busy":true,"engineRunning":false,"modelId":null})");
}

TEST_F(CaptureFixture, ShowStatusSendsTheEventThenAppliesThePillRule) {
  // Capture is registered, so its hide-when-idle setting takes part in the pill rule.
  app.state().manage(capture);
  auto overlay = app.add_window(kOverlayLabel);
  audio::Config quiet = audio::Config::built_in();
  quiet.hide_widget_when_idle = true;
  capture->apply_config(quiet);
  overlay->visible = true;

  audio::Status idle;
  show_status(app, idle);
  EXPECT_EQ(app.payloads(audio::kStatusEvent), std::vector<std::string>{idle.serialize()});
  EXPECT_FALSE(overlay->visible.load());

  // The rule runs even when no page could be told.
  app.fail_emit = true;
  audio::Status recording;
  recording.recording = true;
  // With emit failing, no second payload is recorded, yet the recording status still brings the
  // pill back.
  show_status(app, recording);
  EXPECT_TRUE(overlay->visible.load());
  EXPECT_EQ(app.payloads(audio::kStatusEvent).size(), 1u);
}

}  // namespace
}  // namespace lirra
