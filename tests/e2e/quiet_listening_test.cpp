// What the program's economies while it listens must leave as it was, on the real program on a
// desktop: the pill is given the level only while it records and the dashboard only while it
// shows, and the microphone delivers long buffers while nothing needs short ones. The
// microphone here is RoomMicrophone, which delivers at the pace the program asks for, as a sound
// card does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "room_microphone.h"

namespace lirra::e2e {
namespace {

// How alike a received phrase must sound to the speech that was played; the desktop suite's
// measure.
constexpr double kLikeness = 0.9;
// The buffer lengths the program asks the microphone for, as pactl lists them (microseconds).
constexpr long kPromptBuffer = 10'000;
constexpr long kRelaxedBuffer = 100'000;

// Records, in the page, every level and status it is given, in the order it gets them.
constexpr const char* kProbe = R"js(
if (!window.__seen) {
  window.__seen = [];
  await window.__LIRRA__.listen("lirra://level", (level) => window.__seen.push(["level", level]));
  await window.__LIRRA__.listen("lirra://status",
                                (status) => window.__seen.push(["status", status.recording]));
}
return true;
)js";
constexpr const char* kSeen = "const seen = window.__seen; window.__seen = []; return seen;";
constexpr const char* kBarHeights = R"js(
return [...document.querySelectorAll(".vbar")].map(
    (bar) => Number(/scaleY\((.*)\)/.exec(bar.style.transform)[1]));
)js";

// A steady tone: every level event while it plays carries about the same value.
std::vector<std::int16_t> tone(double seconds, double amplitude) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * testing::kMicRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2 * M_PI * 440.0 * static_cast<double>(i) / testing::kMicRate;
    samples[i] = static_cast<std::int16_t>(amplitude * 32767 * std::sin(phase));
  }
  return samples;
}

std::vector<std::int16_t> joined(std::vector<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class QuietListeningTest : public DesktopTest {
 protected:
  // What the sound server said, when a test has failed: the microphone is its work.
  void TearDown() override {
    if (HasFailure()) {
      std::printf("%s\n", testing::read_file(pulse_.folder() / "pulseaudio.log").c_str());
    }
  }

  void check_the_newest_level_reaches_a_page_as_it_shows(bool heard);

  // Dictation in the tray as on any day, in `mode`, without the cues (a sound of their own); the
  // socket's client hears the levels unless `heard` is false.
  void start_dictating(const std::string& mode, bool heard = true) {
    start();
    wait_until_dictating();
    Json settings = config();
    settings["mode"] = mode;
    settings["playCues"] = false;
    ASSERT_TRUE(client_->invoke("set_config", {{"config", settings}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return config().value("mode", "") == mode; }));
    if (heard) client_->request({{"listen", "lirra://level"}});
  }

  // Waits until the program's stream on the microphone asks for buffers of `length`.
  ::testing::AssertionResult buffers_become(long length) {
    std::vector<long> seen;
    if (eventually(
            [&] { return (seen = room_.buffer_latencies()) == std::vector<long>{length}; })) {
      return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "the program's buffers stay at";
    for (const long latency : seen) failure << " " << latency << " us";
    return failure;
  }

  // The levels in what a probe saw, and whether a recording status came first.
  static std::vector<Json> levels_in(const Json& seen) {
    std::vector<Json> out;
    for (const auto& item : seen) {
      if (item[0] == "level") out.push_back(item[1]);
    }
    return out;
  }

  // The newest level the program has sent so far, once it has sent some.
  Json newest_level() {
    const auto levels = client_->events("lirra://level", 1);
    return levels.empty() ? Json() : levels.back();
  }

  // Suspends the microphone, so that no level is measured any more, and returns the last one
  // sent before (when the client hears them), once the chunks that were on their way have gone
  // through. (Stopping the sound server would stop GTK too: it plays its event sounds through
  // it.)
  Json pause_sound(bool heard = true) {
    pulse_.pactl_ok({"suspend-source", testing::kRoomMic, "1"});
    if (!heard) {
      std::this_thread::sleep_for(1s);
      return Json();
    }
    std::size_t count = 0;
    eventually([&] {
      const std::size_t before = std::exchange(count, client_->events("lirra://level").size());
      std::this_thread::sleep_for(300ms);
      return before == count && client_->events("lirra://level").size() == count;
    });
    return newest_level();
  }

  void resume_sound() { pulse_.pactl_ok({"suspend-source", testing::kRoomMic, "0"}); }

  testing::RoomMicrophone room_{pulse_};
};

// With the microphone suspended no level is measured, so a level a page gets then is one held
// for it: the newest, handed over the moment the page comes to show it. The program keeps it in
// one place while the socket's client hears the levels, and in another while nothing does.
void QuietListeningTest::check_the_newest_level_reaches_a_page_as_it_shows(bool heard) {
  start_dictating("push_to_talk", heard);
  room_.play(tone(30, 0.05));
  ASSERT_TRUE(page("overlay", kProbe).get<bool>());
  ASSERT_TRUE(page("main", kProbe).get<bool>());
  if (heard) {
    ASSERT_TRUE(eventually([&] { return newest_level().is_number() && newest_level() > 0.1; }))
        << "the tone is heard: " << newest_level().dump();
  } else {
    std::this_thread::sleep_for(1500ms);
  }
  EXPECT_TRUE(levels_in(page("overlay", kSeen)).empty()) << "no level for the pill between phrases";
  EXPECT_TRUE(levels_in(page("main", kSeen)).empty()) << "no level for the hidden dashboard";
  // The one level a page gets while the microphone is suspended: the newest one sent when the
  // client hears them, else one of the tone's.
  const auto expect_the_newest = [heard](const std::vector<Json>& levels, const Json& newest) {
    if (heard) {
      EXPECT_EQ(levels, std::vector<Json>{newest});
    } else {
      ASSERT_EQ(levels.size(), 1u);
      EXPECT_TRUE(levels[0].is_number() && levels[0] > 0.1) << levels[0].dump();
    }
  };

  {
    SCOPED_TRACE("the pill as a recording starts");
    const Json newest = pause_sound(heard);
    hotkey(true);
    Json seen;
    EXPECT_TRUE(eventually([&] {
      seen = page("overlay", "return window.__seen;");
      return levels_in(seen).size() == 1;
    })) << seen.dump();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], Json::array({"status", true})) << "the recording's status comes first";
    expect_the_newest(levels_in(seen), newest);
    resume_sound();
    // From now on the bars follow every level the program measures.
    EXPECT_TRUE(
        eventually([&] { return levels_in(page("overlay", "return window.__seen;")).size() > 5; }));
    Json heights;
    EXPECT_TRUE(eventually([&] {
      heights = page("overlay", kBarHeights);
      return heights.size() == 5 && heights[2] > 0.12;
    })) << "the bars move with the tone: "
        << heights.dump();
    hotkey(false);
    ASSERT_TRUE(status_becomes("recording", false));
    page("overlay", kSeen);
  }
  {
    SCOPED_TRACE("the dashboard as it shows");
    const Json newest = pause_sound(heard);
    open_dashboard();
    Json seen;
    EXPECT_TRUE(eventually([&] {
      seen = page("main", "return window.__seen;");
      return !levels_in(seen).empty();
    }));
    expect_the_newest(levels_in(seen), newest);
    Json heights;
    EXPECT_TRUE(eventually([&] {
      heights = page("main", "return [...document.querySelectorAll('.vbar')].length;");
      return heights == 9;
    })) << heights.dump();
    resume_sound();
    EXPECT_TRUE(eventually([&] {
      return levels_in(page("main", "return window.__seen;")).size() > 5;
    })) << "the shown dashboard gets every level";
    EXPECT_TRUE(levels_in(page("overlay", kSeen)).empty()) << "still none for the resting pill";
    close_dashboard();
  }
}

TEST_F(QuietListeningTest, APageGetsTheNewestLevelTheMomentItComesToShowIt) {
  check_the_newest_level_reaches_a_page_as_it_shows(true);
}

TEST_F(QuietListeningTest, APageGetsTheNewestLevelAlsoWhenNothingElseHearsThem) {
  check_the_newest_level_reaches_a_page_as_it_shows(false);
}

// Push-to-talk between phrases: long buffers; each press brings short ones at once, and each
// phrase's WAV holds the whole of what was said after the press.
TEST_F(QuietListeningTest, NoSoundIsLostWhenTheMicrophoneChangesPace) {
  start_dictating("push_to_talk");
  const std::vector<std::string> phrases = {"Testing one two three.", "Four five six.",
                                            "The last phrase of all."};
  std::vector<std::vector<std::int16_t>> said;
  for (const auto& phrase : phrases) {
    SCOPED_TRACE(phrase);
    ASSERT_TRUE(buffers_become(kRelaxedBuffer)) << "between phrases";
    hotkey(true);
    ASSERT_TRUE(status_becomes("recording", true));
    said.push_back(testing::speak(phrase));
    room_.play(joined({said.back(), silence(0.3)}));
    EXPECT_TRUE(buffers_become(kPromptBuffer)) << "while recording";
    ASSERT_TRUE(room_.wait_until_played());
    hotkey(false);
    ASSERT_TRUE(status_becomes("recording", false));
    ASSERT_TRUE(eventually([&] { return received_wavs().size() == said.size(); })) << activity();
  }
  EXPECT_TRUE(buffers_become(kRelaxedBuffer)) << "after the last phrase";

  const auto wavs = received_wavs();
  ASSERT_EQ(wavs.size(), said.size());
  for (std::size_t i = 0; i < wavs.size(); ++i) {
    SCOPED_TRACE(wavs[i].file);
    const double spoken = static_cast<double>(said[i].size()) / testing::kMicRate;
    EXPECT_GE(wavs[i].seconds(), spoken + 0.25) << "the speech and the pause after it";
    const double likeness = testing::likeness(said[i], wavs[i].samples);
    EXPECT_GT(likeness, kLikeness);
    std::printf("[ measure  ] %s: %.3f s for %.3f s said, likeness %.3f\n", wavs[i].file.c_str(),
                wavs[i].seconds(), spoken, likeness);
  }
}

// Continuous mode weighs the loudness of every 10 ms: its buffers stay short while it listens,
// also with the dashboard hidden and nothing recording, and it cuts each phrase from its first
// loud 10 ms to the end of the silence limit.
TEST_F(QuietListeningTest, ContinuousModeCutsThePhrasesByTenMilliseconds) {
  start_dictating("continuous");
  ASSERT_TRUE(buffers_become(kPromptBuffer));
  constexpr double kPause = 1.0;
  constexpr double kSilenceLimit = 0.7;  // the built-in silenceMs
  std::vector<std::vector<std::int16_t>> said;
  std::vector<double> expected;
  for (const char* phrase : {"First phrase.", "Second phrase."}) {
    said.push_back(testing::speak(phrase));
    // From the first to the last 10 ms block louder than the built-in sensitivity's threshold.
    constexpr std::size_t kBlock = testing::kMicRate / 100;
    std::optional<std::size_t> first;
    std::size_t end = 0;
    for (std::size_t at = 0; at + kBlock <= said.back().size(); at += kBlock) {
      double sum = 0;
      for (std::size_t i = at; i < at + kBlock; ++i) sum += std::pow(said.back()[i] / 32768.0, 2);
      if (std::sqrt(sum / kBlock) <= 0.0144) continue;
      if (!first) first = at;
      end = at + kBlock;
    }
    expected.push_back(static_cast<double>(end - first.value_or(0)) / testing::kMicRate +
                       kSilenceLimit);
    room_.play(joined({said.back(), silence(kPause)}));
  }
  ASSERT_TRUE(room_.wait_until_played());
  ASSERT_TRUE(eventually([&] { return received_wavs().size() >= said.size(); })) << activity();
  EXPECT_TRUE(buffers_become(kPromptBuffer)) << "still, after the phrases";

  const auto wavs = received_wavs();
  ASSERT_EQ(wavs.size(), said.size());
  for (std::size_t i = 0; i < wavs.size(); ++i) {
    SCOPED_TRACE(wavs[i].file);
    // A few 10 ms blocks either way: the microphone's blocks do not start where the speech does;
    // 100 ms ones would be off by more.
    EXPECT_NEAR(wavs[i].seconds(), expected[i], 0.05);
    const double likeness = testing::likeness(said[i], wavs[i].samples);
    EXPECT_GT(likeness, kLikeness);
    std::printf("[ measure  ] %s: %.3f s of %.3f s expected, likeness %.3f\n", wavs[i].file.c_str(),
                wavs[i].seconds(), expected[i], likeness);
  }
}

}  // namespace
}  // namespace lirra::e2e
