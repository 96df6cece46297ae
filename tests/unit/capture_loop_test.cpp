/*
 * Tests the loop that takes audio chunks from a channel, cuts them into phrases by loudness and
 * pauses or by the recording flag, sends each phrase to a segment channel with a log line, and
 * emits level events. cut() queues every chunk up front and runs the loop on the calling thread
 * until the closed channel runs dry. RunningLoop runs the loop on a thread and paces chunks by
 * their level events, so a test can change the flag and rate between chunks. The CaptureTimings
 * clock, read once per chunk, either fakes time or marks the moment to change settings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/capture.h"
#include "audio/capture_loop.h"
#include "shell/fake/fake_shell.h"
#include "util/json_text.h"

namespace lirra::audio {
namespace {

using namespace std::chrono_literals;
using shell::FakeApp;

constexpr float kLoud = 0.5f;

// Payloads are compared as JSON text, hence the quoting; captured lines give seconds to one
// decimal, blips to two.
std::string captured(const std::string& seconds) {
  return json_text::quote("Captured " + seconds + "s — transcribing…");
}
std::string blip(const std::string& seconds) {
  return json_text::quote("Ignored a " + seconds + "s blip (too short).");
}

// What reached the worker and the activity list.
struct Outcome {
  std::vector<std::size_t> lengths;
  std::vector<std::uint32_t> rates;
  std::vector<std::string> lines;
};

// try_recv drains the segments, so this belongs after the loop has stopped sending.
Outcome collect(const FakeApp& app, audio::PhraseReceiver& phrases) {
  Outcome outcome;
  while (auto segment = phrases.try_recv()) {
    outcome.lengths.push_back(segment->samples.size());
    outcome.rates.push_back(segment->sample_rate);
  }
  outcome.lines = app.payloads("lirra://log");
  return outcome;
}

// 700 ms is 11200 samples at 16 kHz.
audio::Config settings(audio::Mode mode, float sensitivity = 0.6f, std::uint32_t silence_ms = 700) {
  audio::Config config = audio::Config::built_in();
  config.mode = mode;
  config.vad_sensitivity = sensitivity;
  config.silence_ms = silence_ms;
  return config;
}

// `times` chunks of `samples` samples, all of `amplitude`.
struct Piece {
  std::size_t samples;
  float amplitude;
  int times = 1;
};

// The speech threshold the cases expect: 0.6 gives 0.03 − 0.0156 = 0.0144, 0 gives 0.03 and 1
// gives 0.004.
float threshold_at(float sensitivity) {
  const float scaled = 0.026f * sensitivity;
  return 0.03f - scaled;
}

// Runs the loop on this thread over chunks queued up front; it ends when the channel runs dry.
Outcome cut(const audio::Config& config, std::uint32_t rate, const std::vector<Piece>& pieces,
            FakeApp& app, CaptureTimings timings = {}) {
  auto shared = std::make_shared<audio::SharedState>(config);
  shared->sample_rate = rate;
  // Moving the sender into a temporary that dies at once closes the channel, so the loop ends
  // after the last queued chunk instead of waiting for more.
  auto [chunk_sender, chunks] = make_channel<Chunk>();
  for (const auto& piece : pieces) {
    for (int i = 0; i < piece.times; ++i)
      (void)chunk_sender.send(Chunk(piece.samples, piece.amplitude));
  }
  { ChunkSender closing = std::move(chunk_sender); }
  auto [phrase_sender, phrases] = make_channel<audio::Segment>();
  capture_loop(std::move(chunks), phrase_sender, app, std::make_shared<std::atomic<bool>>(false),
               shared, std::move(timings));
  return collect(app, phrases);
}

TEST(ContinuousMode, CutsPhrasesByLoudnessAndPauses) {
  struct Case {
    const char* name;
    float sensitivity;
    std::uint32_t silence_ms;
    std::uint32_t rate;
    std::vector<Piece> pieces;
    std::vector<std::size_t> lengths;
  };
  const float at = threshold_at(0.6f);
  // `above` is the next float past the threshold: a chunk exactly at the threshold counts as
  // quiet, anything louder as speech.
  const float above = std::nextafter(at, 1.0f);
  // At 16 kHz the quiet chunk that completes 11200 samples ends the phrase and joins it (4000 +
  // 11199 + 1 = 15200, the 500 after are dropped). A continuous phrase is cut at the chunk taking
  // it past 320000 samples (201 × 1600 = 321600). A 250 ms pause is 4000 samples, so the third
  // quiet chunk ends the click: 160 + 4800 = 4960.
  const Case cases[] = {
      {"loudness equal to the threshold is quiet",
       0.6f,
       0,
       16000,
       {{4000, kLoud}, {2, at}},
       {4002}},
      {"just above the threshold is speech",
       0.6f,
       0,
       16000,
       {{4000, kLoud}, {2, above}, {2, at}},
       {4004}},
      {"silenceMs 0: the first quiet chunk ends the phrase and belongs to it",
       0.6f,
       0,
       16000,
       {{1600, 0.0f, 2}, {4000, kLoud}, {100, 0.0f}, {100, 0.0f}},
       {4100}},
      {"11199 quiet samples keep the phrase open",
       0.6f,
       700,
       16000,
       {{4000, kLoud}, {11199, 0.0f}},
       {}},
      {"the quiet chunk reaching 11200 samples ends the phrase",
       0.6f,
       700,
       16000,
       {{4000, kLoud}, {11199, 0.0f}, {1, 0.0f}, {500, 0.0f}},
       {15200}},
      {"speech past 320000 samples is cut and the next piece waits for speech",
       0.6f,
       700,
       16000,
       {{1600, kLoud, 201}, {1600, 0.0f}, {1600, kLoud}, {11200, 0.0f}},
       {321600, 12800}},
      {"a sensitivity below 0 acts as 0", -1.0f, 0, 16000, {{4000, 0.04f}, {1, 0.0f}}, {4001}},
      {"a sensitivity above 1 acts as 1", 2.0f, 0, 16000, {{4000, 0.04f}, {1, 0.0f}}, {4001}},
      {"a click and a 250 ms pause reach the worker",
       0.6f,
       250,
       16000,
       {{160, kLoud}, {1600, 0.0f, 3}},
       {4960}},
      {"a rate of 0 counts as 1", 0.6f, 700, 0, {{2, kLoud}, {1, 0.0f}}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    const Outcome outcome =
        cut(settings(audio::Mode::Continuous, c.sensitivity, c.silence_ms), c.rate, c.pieces, app);
    EXPECT_EQ(outcome.lengths, c.lengths);
    // Each segment carries the rate, with 0 raised to 1; one log line per segment means no case
    // logs a blip.
    EXPECT_EQ(outcome.rates, std::vector<std::uint32_t>(c.lengths.size(), std::max(c.rate, 1u)));
    EXPECT_EQ(outcome.lines.size(), c.lengths.size());
  }
}

TEST(Flush, HandsOverAQuarterSecondOrMoreAndDropsShorterPhrasesAsBlips) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::string line;  // empty: none
    bool sent;
  };
  // The minimum is the rate divided by four, rounded down: 4000 at 16 kHz, 5512 at 22050, 11025 at
  // 44100. A tie in the printed seconds goes to the even digit. An empty buffer logs nothing.
  const Case cases[] = {
      {0, 16000, "", false},
      {3200, 16000, blip("0.20"), false},
      {2000, 16000, blip("0.12"), false},  // 0.125: the tie goes to the even digit
      {3999, 16000, blip("0.25"), false},
      {4000, 16000, captured("0.2"), true},  // 0.25 reads 0.2
      {6000, 16000, captured("0.4"), true},  // 0.375 reads 0.4
      {5511, 22050, blip("0.25"), false},
      {5512, 22050, captured("0.2"), true},
      {11024, 44100, blip("0.25"), false},
      {11025, 44100, captured("0.2"), true},
      {12000, 48000, captured("0.2"), true},
      {1440960, 48000, captured("30.0"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " at " + std::to_string(c.rate));
    FakeApp app;
    auto [sender, phrases] = make_channel<audio::Segment>();
    std::vector<float> buffer(c.samples);
    // Distinct values let the comparison catch a reordered or shortened copy; `original` is kept
    // because the flush empties `buffer` every time.
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(i % 7);
    const std::vector<float> original = buffer;

    flush_segment(app, buffer, c.rate, sender);

    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(app.payloads("lirra://log"),
              c.line.empty() ? std::vector<std::string>{} : std::vector{c.line});
    const auto segment = phrases.try_recv();
    ASSERT_EQ(segment.has_value(), c.sent);
    if (segment) {
      EXPECT_EQ(segment->samples, original);
      EXPECT_EQ(segment->sample_rate, c.rate);
    }
  }
}

TEST(Level, GoesOutAtMostEveryIntervalAsTheCappedLoudnessOfOneChunk) {
  // The clock moves 30 ms per reading: the loop reads it at its start and once per chunk, so
  // every third chunk is 90 ms after the last level event.
  auto ticks = std::make_shared<int>(0);
  CaptureTimings timings;
  timings.clock = [ticks] { return std::chrono::steady_clock::time_point{} + 30ms * (*ticks)++; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  FakeApp app;
  auto shared = std::make_shared<audio::SharedState>(settings(audio::Mode::PushToTalk));
  auto [chunk_sender, chunks] = make_channel<Chunk>();
  // Levels are expected only for the 3rd, 6th, 9th and 12th chunks: 0.05 reads 0.4, ±0.5 is capped
  // at 1.0, the NaN chunk also reads 1.0 and the empty chunk 0.0.
  const Chunk sent[] = {{0.01f}, {0.01f}, {0.05f}, {0.01f}, {0.01f}, {0.5f, -0.5f},
                        {0.01f}, {0.01f}, {nan},   {0.01f}, {0.01f}, {}};
  for (const auto& chunk : sent) (void)chunk_sender.send(chunk);
  { ChunkSender closing = std::move(chunk_sender); }
  auto [phrase_sender, phrases] = make_channel<audio::Segment>();

  capture_loop(std::move(chunks), phrase_sender, app, std::make_shared<std::atomic<bool>>(false),
               shared, timings);

  EXPECT_EQ(app.payloads("lirra://level"), (std::vector<std::string>{"0.4", "1.0", "1.0", "0.0"}));
}

TEST(Level, IsAJsonNumberOrNullWhenNotFinite) {
  FakeApp app;
  EXPECT_TRUE(emit_level(app, 0.0f).ok());
  (void)emit_level(app, 0.25f);
  (void)emit_level(app, std::numeric_limits<float>::quiet_NaN());
  (void)emit_level(app, std::numeric_limits<float>::infinity());
  // NaN and infinity print as null, finite values with at least one decimal; fail_emit makes the
  // call report failure.
  EXPECT_EQ(app.payloads("lirra://level"),
            (std::vector<std::string>{"0.0", "0.25", "null", "null"}));
  app.fail_emit = true;
  EXPECT_FALSE(emit_level(app, 0.0f).ok());
}

// A capture loop on its own thread. Every chunk emits a level event, and the loop reads the
// chunk's rate and recording flag before that: once the event is seen the test may move them for
// the next chunk.
class RunningLoop {
 public:
  // The thread takes `app` by reference and copies of the `shared` and `stop` pointers, so what
  // the test writes through them is what the loop reads.
  explicit RunningLoop(audio::Mode mode)
      : shared(std::make_shared<audio::SharedState>(settings(mode))) {
    auto [chunk_sender, chunks] = make_channel<Chunk>();
    auto [phrase_sender, phrase_receiver] = make_channel<audio::Segment>();
    sender_ = std::move(chunk_sender);
    phrases = std::move(phrase_receiver);
    CaptureTimings timings;
    timings.level_interval = 0ms;
    thread_ = std::thread(capture_loop, std::move(chunks), std::move(phrase_sender), std::ref(app),
                          stop, shared, timings);
  }
  // The stop flag ends the loop even while the chunk channel is open; join() may already have been
  // called.
  ~RunningLoop() {
    stop->store(true);
    if (thread_.joinable()) thread_.join();
  }

  void send(std::size_t samples, int times = 1) {
    for (int i = 0; i < times; ++i) (void)sender_.send(Chunk(samples, kLoud));
    sent_ += static_cast<std::size_t>(times);
  }
  // With level_interval at 0 every chunk emits a level event, so equal counts mean the loop has
  // read every sent chunk's flag and rate.
  bool wait_until_taken() const { return app.wait_for_events("lirra://level", sent_); }
  void close() { ChunkSender closing = std::move(sender_); }
  void join() { thread_.join(); }

  FakeApp app;
  std::shared_ptr<audio::SharedState> shared;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  audio::PhraseReceiver phrases;

 private:
  ChunkSender sender_;
  std::size_t sent_ = 0;
  std::thread thread_;
};

TEST(RecordingModes, APhraseHoldsTheChunksTakenWhileRecording) {
  struct Step {
    bool recording;
    std::uint32_t rate;
    std::size_t samples;
    int times = 1;
  };
  struct Case {
    const char* name;
    audio::Mode mode;
    std::vector<Step> steps;
    std::vector<std::size_t> lengths;
    std::vector<std::uint32_t> rates;
    std::vector<std::string> lines;
  };
  // At 48 kHz, 1501 chunks of 960 (1440960) pass 30 s and are cut, twice; the other 248 chunks
  // give 238080, 4.96 s read as 5.0. The chunk that turns recording off is left out, and 32000
  // samples at 44100 read 0.7.
  const Case cases[] = {
      {"65 s at 48 kHz: two pieces past 30 s, then the rest at the next chunk",
       audio::Mode::PushToTalk,
       {{true, 48000, 960, 3250}, {false, 48000, 960}},
       {1440960, 1440960, 238080},
       {48000, 48000, 48000},
       {captured("30.0"), captured("30.0"), captured("5.0")}},
      {"a 0.2 s press is a blip",
       audio::Mode::PushToTalk,
       {{true, 16000, 1600, 2}, {false, 16000, 1600}},
       {},
       {},
       {blip("0.20")}},
      {"exactly a quarter second is a phrase",
       audio::Mode::PushToTalk,
       {{true, 16000, 1600, 2}, {true, 16000, 800}, {false, 16000, 1600}},
       {4000},
       {16000},
       {captured("0.2")}},
      {"the rate read at the cutting chunk goes with the phrase",
       audio::Mode::Toggle,
       {{true, 16000, 16000}, {true, 44100, 16000}, {false, 44100, 100}},
       {32000},
       {44100},
       {captured("0.7")}},
      {"chunks outside the recording are dropped",
       audio::Mode::Toggle,
       {{false, 16000, 1600, 3}, {true, 16000, 8000}, {false, 16000, 1600, 2}},
       {8000},
       {16000},
       {captured("0.5")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningLoop loop(c.mode);
    for (const auto& step : c.steps) {
      // Waiting before each step keeps the flag and rate set here from reaching chunks still
      // queued.
      ASSERT_TRUE(loop.wait_until_taken());
      loop.shared->recording = step.recording;
      loop.shared->sample_rate = step.rate;
      loop.send(step.samples, step.times);
    }
    loop.close();
    loop.join();
    const Outcome outcome = collect(loop.app, loop.phrases);
    EXPECT_EQ(outcome.lengths, c.lengths);
    EXPECT_EQ(outcome.rates, c.rates);
    EXPECT_EQ(outcome.lines, c.lines);
  }
}

TEST(RecordingModes, TurningListeningOffMidPhraseSendsAndLogsNothing) {
  for (const bool chunk_after_stop : {true, false}) {
    SCOPED_TRACE(chunk_after_stop ? "a chunk follows the stop" : "no chunk follows the stop");
    RunningLoop loop(audio::Mode::PushToTalk);
    loop.shared->recording = true;
    loop.send(16000, 2);
    ASSERT_TRUE(loop.wait_until_taken());
    // Two seconds of recorded speech are dropped with no segment and no log line, with or without
    // a chunk after the stop.
    loop.stop->store(true);
    if (chunk_after_stop) loop.send(1600);
    loop.join();  // the chunk channel is still open: the stop flag ends the loop
    EXPECT_FALSE(loop.phrases.try_recv().has_value());
    EXPECT_TRUE(loop.app.payloads("lirra://log").empty());
  }
}

}  // namespace
}  // namespace lirra::audio

namespace lirra::audio {
namespace {

TEST(RecordingModes, AChangeOfModeCarriesThePhraseOverToTheNewRules) {
  struct Step {
    audio::Mode mode;
    bool recording;
    std::size_t samples;
    float amplitude = kLoud;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::size_t> lengths;
  };
  // 8000 + 8000 + 11200 = 27200 carries a toggle recording into continuous speech that a 700 ms
  // pause ends; 8000 + 1600 = 9600 carries speech into push-to-talk, leaving out the release
  // chunk.
  const Case cases[] = {
      {"a toggle recording goes on as speech and ends with the pause",
       {{audio::Mode::Toggle, true, 8000},
        {audio::Mode::Continuous, false, 8000},
        {audio::Mode::Continuous, false, 11200, 0.0f}},
       {27200}},
      {"speech goes on as a push-to-talk recording and ends with the release",
       {{audio::Mode::Continuous, false, 8000},
        {audio::Mode::PushToTalk, true, 1600},
        {audio::Mode::PushToTalk, false, 1600}},
       {9600}},
      {"the change itself hands nothing over",
       {{audio::Mode::Continuous, false, 8000}, {audio::Mode::Toggle, false, 1600, 0.0f}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    auto shared = std::make_shared<audio::SharedState>(settings(c.steps.front().mode));
    // The Capture object only applies configs to `shared` mid-run; the loop itself runs below on
    // this thread.
    audio::Capture capture(app, nullptr, shared);
    // Reading 0, at the loop's start, changes nothing, so the first chunk's flag is set here.
    shared->recording = c.steps.front().recording;
    // The loop reads the clock once at its start and then once per chunk, after the chunk's
    // recording flag and before its settings: the moment to set both for the chunks to come.
    std::size_t readings = 0;
    CaptureTimings timings;
    // Reading k belongs to chunk k: it applies step k − 1's mode and sets the recording flag for
    // the next chunk, from step k.
    timings.clock = [&] {
      const std::size_t chunk = readings++;
      if (chunk >= 1 && chunk <= c.steps.size()) {
        capture.apply_config(settings(c.steps[chunk - 1].mode));
        if (chunk < c.steps.size()) shared->recording = c.steps[chunk].recording;
      }
      return std::chrono::steady_clock::now();
    };
    auto [chunk_sender, chunks] = make_channel<Chunk>();
    for (const auto& step : c.steps) (void)chunk_sender.send(Chunk(step.samples, step.amplitude));
    { ChunkSender closing = std::move(chunk_sender); }
    auto [phrase_sender, phrases] = make_channel<audio::Segment>();
    capture_loop(std::move(chunks), phrase_sender, app, std::make_shared<std::atomic<bool>>(false),
                 shared, timings);
    EXPECT_EQ(collect(app, phrases).lengths, c.lengths);
  }
}

}  // namespace
}  // namespace lirra::audio
