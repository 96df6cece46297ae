/*
 * Tests ChunkPace, which switches an attached input stream's buffer length between kPrompt and
 * kRelaxed. A newly attached stream counts as prompt. The pace calls set_buffer_length only when
 * the wanted length differs from the last length the stream accepted, so a refused request is
 * tried again on the next change. Starting a recording asks for prompt at once, but ending it does
 * not relax the stream until the capture loop says it no longer needs prompt chunks. The later
 * tests run the real stream_supervisor and capture_loop: the supervisor attaches the stream it
 * opens and detaches it when it ends, and the loop reports its needs for each mode.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_loop.h"
#include "audio/chunk_pace.h"
#include "audio/microphone.h"
#include "audio/shared_state.h"
#include "platform/fake/fake_audio_input.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
using Lengths = std::vector<std::chrono::microseconds>;

// Taken from ChunkPace itself, so the expectations follow whatever lengths it defines.
constexpr std::chrono::microseconds kPrompt = audio::ChunkPace::kPrompt;
constexpr std::chrono::microseconds kRelaxed = audio::ChunkPace::kRelaxed;

// A running stream that notes every buffer length it is asked for.
class NotingStream final : public platform::InputStream {
 public:
  Result<> play() override { return {}; }
  Result<> set_buffer_length(std::chrono::microseconds length) override {
    if (refuse) return fail("refused");
    asked.push_back(length);
    return {};
  }
  Lengths asked;
  bool refuse = false;
};

// One scripted action: Recording and LoopNeeds pass value to the matching pace setter, and Refuse
// sets whether the stream fails later requests.
struct Step {
  enum class Kind { Recording, LoopNeeds, Refuse } kind;
  bool value;
};

// The steps run in order against a freshly attached stream; asked is the exact sequence of
// accepted lengths, duplicates included.
struct PaceCase {
  const char* name;
  std::vector<Step> steps;
  Lengths asked;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class ChunkPaceTest : public ::testing::TestWithParam<PaceCase> {};

using K = Step::Kind;

// Attaching asks nothing by itself, which is why the empty script expects an empty list.
TEST_P(ChunkPaceTest, AsksTheStreamOnlyWhenThePaceChanges) {
  NotingStream stream;
  audio::ChunkPace pace;
  pace.attach(stream);
  for (const Step& step : GetParam().steps) {
    if (step.kind == K::Recording) pace.set_recording(step.value);
    if (step.kind == K::LoopNeeds) pace.set_loop_needs_prompt(step.value);
    if (step.kind == K::Refuse) stream.refuse = step.value;
  }
  EXPECT_EQ(stream.asked, GetParam().asked);
}

// Worked case ARefusedChange: the first LoopNeeds false is refused and not recorded, so the pace
// still counts the stream as prompt; after the refusal is lifted, the same call asks again and
// kRelaxed is recorded once.
INSTANTIATE_TEST_SUITE_P(
    Pace, ChunkPaceTest,
    ::testing::Values(
        PaceCase{"AStartedStreamIsPromptUntilTheLoopSaysOtherwise", {}, {}},
        PaceCase{"NothingNeedsIt", {{K::LoopNeeds, false}}, {kRelaxed}},
        PaceCase{"TheLoopStillNeedsIt", {{K::LoopNeeds, true}, {K::LoopNeeds, true}}, {}},
        PaceCase{"ARecordingBringsItBackAtOnce",
                 {{K::LoopNeeds, false}, {K::Recording, true}},
                 {kRelaxed, kPrompt}},
        // The release alone does not relax it: the phrase goes out with the next chunk.
        PaceCase{"TheReleaseWaitsForTheLoop",
                 {{K::LoopNeeds, false},
                  {K::Recording, true},
                  {K::LoopNeeds, true},
                  {K::Recording, false}},
                 {kRelaxed, kPrompt}},
        PaceCase{"ThenTheLoopRelaxesIt",
                 {{K::LoopNeeds, false},
                  {K::Recording, true},
                  {K::LoopNeeds, true},
                  {K::Recording, false},
                  {K::LoopNeeds, false}},
                 {kRelaxed, kPrompt, kRelaxed}},
        PaceCase{
            "ARefusedChangeIsAskedForAgainAtTheNext",
            {{K::Refuse, true}, {K::LoopNeeds, false}, {K::Refuse, false}, {K::LoopNeeds, false}},
            {kRelaxed}}),
    [](const auto& test) { return std::string(test.param.name); });

// After detach, prompt() reports nullopt and recording changes reach no stream. The second stream
// reports prompt true without any set_buffer_length call, because a fresh stream is taken to start
// at kPrompt.
TEST(ChunkPace, ADetachedStreamIsAskedNothingAndANewOneStartsPrompt) {
  NotingStream first, second;
  audio::ChunkPace pace;
  pace.attach(first);
  pace.set_loop_needs_prompt(false);
  EXPECT_EQ(pace.prompt(), false);
  pace.detach();
  EXPECT_EQ(pace.prompt(), std::nullopt);
  pace.set_recording(true);
  pace.set_recording(false);
  EXPECT_EQ(first.asked, Lengths{kRelaxed});
  pace.attach(second);
  EXPECT_EQ(pace.prompt(), true);
  EXPECT_TRUE(second.asked.empty());
}

// Uses the real supervisor thread with fake devices; the pace lives in SharedState, so the test
// reaches it the same way the loop does.
TEST(ChunkPace, TheSupervisorPacesTheStreamItRunsAndLetsGoOfItAsItEnds) {
  shell::FakeApp app;
  platform::FakeAudioInput input;
  auto device = std::make_shared<platform::FakeInputDevice>("Microphone");
  input.set_default(device);
  auto shared = std::make_shared<audio::SharedState>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [chunks, chunk_receiver] = make_channel<audio::Chunk>();
  auto [ready, ready_receiver] = make_channel<audio::MicReady>();
  std::thread supervisor(audio::stream_supervisor, std::ref(app), std::ref(input),
                         std::move(chunks), std::move(ready), stop, shared,
                         audio::SupervisorTimings{});
  audio::MicReady opened;
  // Waits up to 30 s for the supervisor to report the microphone open before touching the pace.
  ASSERT_EQ(ready_receiver.recv_until(std::chrono::steady_clock::now() + 30s, opened),
            RecvStatus::Item);
  // Attaching happens on the supervisor thread, so the test polls until the pace holds a stream.
  ASSERT_TRUE(testing::eventually([&] { return shared->pace.prompt().has_value(); }));
  shared->pace.set_loop_needs_prompt(false);
  // The fake device records the lengths it is given, which shows that the pace reached the
  // device's own stream.
  EXPECT_EQ(device->buffer_lengths(), Lengths{kRelaxed});

  stop->store(true);
  supervisor.join();
  // Once the supervisor has ended, the pace must hold no stream; otherwise the following
  // set_recording would reach a stream that is gone.
  EXPECT_EQ(shared->pace.prompt(), std::nullopt) << "the dropped stream is let go of";
  shared->pace.set_recording(true);
  EXPECT_EQ(device->buffer_lengths(), Lengths{kRelaxed});
}

// What the capture loop tells the pace after each chunk.
struct LoopCase {
  const char* name;
  audio::Mode mode;
  bool page_shows_level;
  // The clock hook below clears it while the first chunk is taken.
  bool recording_first_chunk;  // set for the first chunk only, then released
  Lengths asked;
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class CaptureLoopPaceTest : public ::testing::TestWithParam<LoopCase> {};

// Three silent chunks go through the real capture_loop; the test checks which lengths the loop
// makes the pace request along the way.
TEST_P(CaptureLoopPaceTest, TheLoopKeepsChunksShortOnlyWhileSomethingNeedsThem) {
  const LoopCase& c = GetParam();
  audio::Config config = audio::Config::built_in();
  config.mode = c.mode;
  auto shared = std::make_shared<audio::SharedState>(config);
  NotingStream stream;
  shared->pace.attach(stream);
  // Both the shared flag and the pace are set, because the loop reads the flag while the pace
  // decides the length.
  shared->recording = c.recording_first_chunk;
  shared->pace.set_recording(c.recording_first_chunk);
  shell::FakeApp app;
  app.current_values_watched = c.page_shows_level;

  auto [chunk_sender, chunks] = make_channel<audio::Chunk>();
  // Three chunks of 4800 zero samples are queued before the loop starts, so the loop drains them
  // without waiting.
  for (int i = 0; i < 3; ++i) (void)chunk_sender.send(audio::Chunk(4800, 0.0f));
  { audio::ChunkSender closing = std::move(chunk_sender); }
  auto [phrase_sender, phrases] = make_channel<audio::Segment>();
  int reads = 0;
  Lengths asked_before_second_chunk;
  audio::CaptureTimings timings;
  // Read once at the start and once per chunk, after the chunk's recording flag: the release
  // comes while the first chunk is taken.
  timings.clock = [&] {
    ++reads;
    if (reads == 2 && c.recording_first_chunk) {
      shared->recording = false;
      shared->pace.set_recording(false);
    }
    if (reads == 3) asked_before_second_chunk = stream.asked;
    return std::chrono::steady_clock::time_point{} + reads * 100ms;
  };
  audio::capture_loop(std::move(chunks), phrase_sender, app,
                      std::make_shared<std::atomic<bool>>(false), shared, timings);

  EXPECT_EQ(stream.asked, c.asked);
  if (c.recording_first_chunk) {
    // The loop must keep prompt chunks through the first chunk after the release, until the phrase
    // has gone out.
    EXPECT_TRUE(asked_before_second_chunk.empty()) << "prompt until the phrase is handed over";
    EXPECT_TRUE(phrases.try_recv().has_value());
  }
}

// In push-to-talk or toggle mode with no level shown, the loop relaxes once and the later chunks
// ask nothing more. A page showing the level, or continuous mode, keeps the chunks prompt, so
// nothing is asked. A released phrase relaxes only after it is handed over.
INSTANTIATE_TEST_SUITE_P(
    Loop, CaptureLoopPaceTest,
    ::testing::Values(
        LoopCase{"ListeningBetweenPhrases", audio::Mode::PushToTalk, false, false, {kRelaxed}},
        LoopCase{"ToggleBetweenPhrases", audio::Mode::Toggle, false, false, {kRelaxed}},
        LoopCase{"APageShowsTheLevel", audio::Mode::PushToTalk, true, false, {}},
        LoopCase{
            "ContinuousModeWeighsEveryTenMilliseconds", audio::Mode::Continuous, false, false, {}},
        LoopCase{"AReleasedPhrase", audio::Mode::PushToTalk, false, true, {kRelaxed}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace lirra
