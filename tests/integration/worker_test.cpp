/*
 * Drives the transcription worker thread end to end against a test speech server started by an
 * Engine, with fake keyboard and clipboard adapters and a fake app that records every emitted
 * event. Each test first sets TEST_SPEECH_SERVER_ variables so the server answers, records or
 * misbehaves as wanted, then calls start_engine and start_worker, which builds fresh fakes and
 * shared state and runs transcription_worker on a new channel. transcribe sends phrases and waits
 * until their status events have arrived. The checks compare the ordered app events, the input log
 * that the keyboard and clipboard fakes share, and the request bodies the server recorded to
 * files.
 */
#include "audio/worker.h"
#include "audio/status_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/transcription_request.h"
#include "audio/wav.h"
#include "engine_support.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/linux/adapters.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"

namespace lirra::audio {
namespace {

using namespace std::chrono_literals;
using shell::EmittedEvent;
using testing::ScopedEnv;
using testing::ServerFolder;
using testing::TempDir;
using Events = std::vector<std::string>;

constexpr const char* kStatus = "lirra://status";
constexpr const char* kModel = "base.en";

// Builds the exact status payload the worker is expected to emit, with armed and recording always
// false; modelId is the quoted "base.en" only while the engine runs, otherwise null. For example,
// busy true and running true gives
// {"armed":false,"recording":false,"busy":true,"engineRunning":true,"modelId":"base.en"}.
std::string status_json(bool busy, bool engine_running) {
  return std::string(R"({"armed":false,"recording":false,"busy":)") + (busy ? "true" : "false") +
         R"(,"engineRunning":)" + (engine_running ? "true" : "false") + R"(,"modelId":)" +
         (engine_running ? "\"base.en\"" : "null") + "}";
}

EmittedEvent status_event(bool busy, bool engine_running = true) {
  return {kStatus, status_json(busy, engine_running)};
}
// The payload is the line wrapped in quotes with nothing escaped, so a caller whose text needs
// JSON escapes must pass it already escaped, as the "two\\n\\nlines" case below does.
EmittedEvent log_event(const std::string& line) { return {kLogEvent, "\"" + line + "\""}; }
EmittedEvent transcript_event(const std::string& text) {
  return {kTranscriptEvent, "\"" + text + "\""};
}

// The samples form a sawtooth that repeats every 100 samples, running from -0.5 at k = 0 up to
// 0.49 at k = 99, so the phrase is never silent and its length equals the rate.
audio::Segment one_second_at(std::uint32_t rate) {
  audio::Segment segment{std::vector<float>(rate), rate};
  for (std::size_t k = 0; k < segment.samples.size(); ++k) {
    segment.samples[k] = static_cast<float>(k % 100) / 100.0f - 0.5f;
  }
  return segment;
}

// Bodies are compared without printing them: they are mostly WAV bytes.
void expect_same_bodies(const std::vector<std::string>& received,
                        const std::vector<std::string>& expected) {
  // ASSERT returns from this function when the counts differ, so the loop below never indexes past
  // the shorter list.
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t k = 0; k < received.size(); ++k) {
    EXPECT_EQ(received[k].size(), expected[k].size()) << "request " << k;
    // Compared with EXPECT_TRUE rather than EXPECT_EQ so that a mismatch reports only the index
    // and not the binary contents.
    EXPECT_TRUE(received[k] == expected[k]) << "request " << k << " differs";
  }
}

// Starts from the built-in configuration and overrides only output mode, cleanup and language; by
// default cleanup is on and the language is "en".
audio::Config config_with(audio::OutputMode output, bool cleanup = true,
                          std::string language = "en") {
  audio::Config config = audio::Config::built_in();
  config.output = output;
  config.cleanup = cleanup;
  config.language = std::move(language);
  return config;
}

class WorkerTest : public ::testing::Test {
 protected:
  // The worker is stopped and joined before the engine it holds a shared pointer to is shut down,
  // so no phrase is still in flight while the server goes away.
  void TearDown() override {
    stop_worker();
    if (engine_) shutdown_engine(*engine_);
  }

  // The server reads the TEST_SPEECH_SERVER_ variables in force when it starts.
  void start_engine(bool start_server = true) {
    // Shutting down the previous engine first lets a loop of cases restart the server under each
    // case's own environment.
    if (engine_) shutdown_engine(*engine_);
    engine_ =
        std::make_shared<Engine>(app_, folder_.dir.path(),
                                 EnginePorts{platform::linux_adapters::make_process_launcher(),
                                             platform::linux_adapters::make_http_client()},
                                 testing::quick_timings(20));
    // With start_server false the engine exists but was never started, which is how the test for a
    // missing engine is set up.
    if (start_server) {
      ASSERT_TRUE(engine_->start(folder_.model, kModel));
    }
  }

  // A fresh worker with fresh fakes, sharing one input log; `prepare` adjusts the fakes first.
  template <class Prepare>
  void start_worker(audio::Config config, Prepare prepare) {
    // The old worker must be joined before the fakes it uses are replaced.
    stop_worker();
    keyboards_ = std::make_shared<platform::FakeKeyboardFactory>();
    clipboard_ = std::make_shared<platform::FakeClipboard>();
    // The clipboard writes into the keyboard factory's log, so clipboard and key steps end up in
    // one ordered list such as "clipboard Hello world." followed by "create" and "press Control".
    clipboard_->log = keyboards_->log;
    // Runs before the worker thread exists, so failures set on the fakes are already in place for
    // the first phrase.
    prepare(*keyboards_, *clipboard_);
    shared_ = std::make_shared<audio::SharedState>(std::move(config));
    auto [sender, receiver] = make_channel<audio::Segment>();
    sender_ = std::move(sender);
    // The worker gets the receiving end, the app by reference, shared ownership of engine and
    // state, the ports with a status callback that emits onto app_, and default timings.
    worker_ = std::thread(
        transcription_worker, std::move(receiver), std::ref(app_), engine_, shared_,
        WorkerPorts{platform::linux_adapters::make_http_client(), keyboards_, clipboard_,
                    [this](const audio::Status& status) { emit_status(app_, status); }},
        WorkerTimings{});
    // Clears the app's recorded events so events() and payloads() reflect only what comes after
    // this point.
    app_.clear();
  }
  void start_worker(audio::Config config) {
    start_worker(std::move(config), [](auto&, auto&) {});
  }

  // Closing the channel is what ends the worker.
  void stop_worker() {
    sender_ = audio::PhraseSender();
    // The joinable check lets this run when no worker was ever started, as TearDown may do after a
    // failed setup.
    if (worker_.joinable()) worker_.join();
  }

  // Sends the phrases and waits until the worker has finished each of them.
  void transcribe(std::vector<audio::Segment> phrases) {
    // Each phrase yields exactly two status events, busy then idle, so the target is the current
    // count plus two per phrase; two phrases with no earlier statuses means waiting for four.
    const std::size_t statuses = app_.payloads(kStatus).size() + 2 * phrases.size();
    for (auto& phrase : phrases) ASSERT_TRUE(sender_.send(std::move(phrase)));
    ASSERT_TRUE(app_.wait_for_events(kStatus, statuses));
    // After the last idle status the shared busy flag must already be down.
    EXPECT_FALSE(shared_->busy.load());
  }

  Events input_events() const { return keyboards_->log->events(); }

  // The requests that carried a phrase, in order; the readiness probes have empty bodies.
  std::vector<std::string> recorded_bodies(const std::string& suffix = ".body") const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(record_.path())) {
      if (entry.path().extension() == suffix) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> bodies;
    for (const auto& file : files) {
      const auto body_file = std::filesystem::path(file).replace_extension(".body");
      if (std::filesystem::file_size(body_file) > 0) bodies.push_back(testing::read_file(file));
    }
    return bodies;
  }

  TempDir record_;
  shell::FakeApp app_;
  ServerFolder folder_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<audio::SharedState> shared_;
  std::shared_ptr<platform::FakeKeyboardFactory> keyboards_;
  std::shared_ptr<platform::FakeClipboard> clipboard_;
  audio::PhraseSender sender_;
  std::thread worker_;
};

TEST_F(WorkerTest, GoodAnswerIsAnnouncedAndPastedBetweenTwoStatusEvents) {
  // With cleanup on, the bracketed tag and the surrounding whitespace and line feed are removed,
  // leaving "Hello world." for both the transcript event and the paste.
  ScopedEnv text("TEST_SPEECH_SERVER_TEXT", " Hello [music] world.\n");
  ScopedEnv record("TEST_SPEECH_SERVER_RECORD_DIR", record_.path().string());
  start_engine();
  start_worker(config_with(audio::OutputMode::Paste));

  const audio::Segment phrase = one_second_at(48000);
  transcribe({phrase});

  EXPECT_EQ(app_.events(),
            (std::vector<EmittedEvent>{status_event(true), transcript_event("Hello world."),
                                       status_event(false)}));
  // Paste mode sets the clipboard, then creates a keyboard, clicks v while holding Control, and
  // drops the keyboard.
  EXPECT_EQ(input_events(), (Events{"clipboard Hello world.", "create", "press Control", "click v",
                                    "release Control", "drop"}));

  // The 48 kHz phrase is expected on the wire resampled to 16 kHz and wrapped in a WAV and a
  // multipart body with the language field.
  const std::string expected = build_multipart_body(build_wav(resample_to_16k(phrase)), "en");
  expect_same_bodies(recorded_bodies(), {expected});
  const std::string meta = recorded_bodies(".meta").front();
  // The first line of the metadata is the request line.
  EXPECT_EQ(meta.substr(0, meta.find('\n')), "POST /inference");
  EXPECT_NE(meta.find("\nContent-Type: multipart/form-data; boundary="
                      "----dvaoyymxtqhXjmlDnauxypd8l2i8n\n"),
            std::string::npos)
      << meta;
}

TEST_F(WorkerTest, PhrasesAreHandledOneAtATimeInOrderEmptyOnesToo) {
  ScopedEnv record("TEST_SPEECH_SERVER_RECORD_DIR", record_.path().string());
  start_engine();
  start_worker(config_with(audio::OutputMode::Clipboard, true, "auto"));

  // An empty segment is still sent as a request: its WAV is the header alone, as checked below.
  const audio::Segment empty{{}, 44100};
  const audio::Segment phrase = one_second_at(8000);
  transcribe({empty, phrase});

  EXPECT_EQ(app_.payloads(kStatus), (Events{status_json(true, true), status_json(false, true),
                                            status_json(true, true), status_json(false, true)}));
  const std::string empty_wav = build_wav({});
  EXPECT_EQ(empty_wav.size(), kWavHeaderSize);
  // The language "auto" appears in the request as an empty language field.
  expect_same_bodies(recorded_bodies(),
                     {build_multipart_body(empty_wav, ""),
                      build_multipart_body(build_wav(resample_to_16k(phrase)), "")});
  EXPECT_EQ(app_.payloads(kTranscriptEvent).size(), 2u);
}

TEST_F(WorkerTest, TidyingFollowsTheCleanupSetting) {
  struct Case {
    std::string answer;
    bool cleanup;
    std::vector<EmittedEvent> between_statuses;
    Events input;
  };
  // Each case lists the events expected between the busy and idle statuses and the input log it
  // should produce.
  const std::string no_speech = "Engine returned no speech (too quiet, or only background noise).";
  const Case cases[] = {
      {"[BLANK_AUDIO]\n", true, {log_event(no_speech)}, {}},
      {"[BLANK_AUDIO]\n", false, {transcript_event("[BLANK_AUDIO]")}, {"clipboard [BLANK_AUDIO]"}},
      {"hello\n", false, {transcript_event("hello")}, {"clipboard hello"}},
      {"  two\n\nlines  ", false, {transcript_event("two\\n\\nlines")}, {"clipboard two\n\nlines"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("answer \"" + c.answer + "\", cleanup " + (c.cleanup ? "on" : "off"));
    ScopedEnv text("TEST_SPEECH_SERVER_TEXT", c.answer);
    // Each case restarts the engine so the server picks up that case's answer text.
    start_engine();
    start_worker(config_with(audio::OutputMode::Clipboard, c.cleanup));
    transcribe({one_second_at(16000)});

    std::vector<EmittedEvent> expected{status_event(true)};
    expected.insert(expected.end(), c.between_statuses.begin(), c.between_statuses.end());
    expected.push_back(status_event(false));
    EXPECT_EQ(app_.events(), expected);
    EXPECT_EQ(input_events(), c.input);
  }
}

// Server errors and undecodable answers each become one log line between the two statuses, and no
// keyboard or clipboard step happens.
TEST_F(WorkerTest, FailedRequestsAreReportedAndNothingIsDelivered) {
  struct Case {
    const char* variable;
    const char* value;
    std::string line;
  };
  const Case cases[] = {
      {"TEST_SPEECH_SERVER_STATUS", "500",
       "transcription request failed: http://127.0.0.1:5292/inference: status code 500"},
      {"TEST_SPEECH_SERVER_STATUS", "400",
       "transcription request failed: http://127.0.0.1:5292/inference: status code 400"},
      {"TEST_SPEECH_SERVER_INVALID_UTF8", "1",
       "reading transcription response: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScopedEnv misbehave(c.variable, c.value);
    start_engine();
    start_worker(config_with(audio::OutputMode::Paste));
    transcribe({one_second_at(48000)});

    EXPECT_EQ(app_.events(), (std::vector<EmittedEvent>{status_event(true), log_event(c.line),
                                                        status_event(false)}));
    EXPECT_TRUE(input_events().empty());
  }
}

TEST_F(WorkerTest, ServerThatIsHeldButGoneIsARequestFailure) {
  // The server is set to quit after serving one request.
  ScopedEnv exit_after("TEST_SPEECH_SERVER_EXIT_AFTER", "1");  // only the readiness probe
  start_engine();
  auto probe = platform::linux_adapters::make_http_client();
  platform::HttpRequest request;
  request.method = "POST";
  request.url = engine::kInferenceUrl;
  // Keeps posting to the inference URL every 20 ms until a request fails, at most 300 times (about
  // six seconds), so the server process is certainly gone before the worker sends its phrase.
  for (int i = 0; i < 300 && probe->perform(request); ++i) std::this_thread::sleep_for(20ms);
  start_worker(config_with(audio::OutputMode::Paste));
  transcribe({one_second_at(16000)});

  const auto lines = app_.payloads(kLogEvent);
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "\"transcription request failed: http://127.0.0.1:5292/inference: ";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
  // The engine still reports running because it holds the exited process, so the final status
  // keeps engineRunning true.
  EXPECT_EQ(app_.payloads(kStatus).back(), status_json(false, true))
      << "the held process still counts as running";
  EXPECT_TRUE(input_events().empty());
}

TEST_F(WorkerTest, AnAnswerCutShortIsAFailureToReadIt) {
  // A truncated answer body is reported as a failure to read the response, with the URL in the
  // message.
  ScopedEnv truncate("TEST_SPEECH_SERVER_TRUNCATE_BODY", "1");
  start_engine();
  start_worker(config_with(audio::OutputMode::Paste));
  transcribe({one_second_at(16000)});

  const auto lines = app_.payloads(kLogEvent);
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "\"reading transcription response: http://127.0.0.1:5292/inference: ";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
  EXPECT_TRUE(input_events().empty());
}

TEST_F(WorkerTest, WithNoEngineHeldThePhraseIsDropped) {
  start_engine(false);
  start_worker(config_with(audio::OutputMode::Paste));
  transcribe({one_second_at(48000)});

  // Without a started engine the statuses report engineRunning false and modelId null, and the
  // phrase is dropped with a log line.
  EXPECT_EQ(app_.events(), (std::vector<EmittedEvent>{status_event(true, false),
                                                      log_event("Engine is not running."),
                                                      status_event(false, false)}));
  EXPECT_TRUE(input_events().empty());
}

TEST_F(WorkerTest, DeliveryFailuresFollowTheTranscript) {
  const std::string no_key =
      "you tried to simulate invalid input: (Could not translate the character to the "
      "corresponding virtual-key code and shift state for the current keyboard)";
  struct Case {
    audio::OutputMode output;
    std::function<void(platform::FakeKeyboardFactory&, platform::FakeClipboard&)> prepare;
    std::string line;
  };
  // In every case the transcript is emitted first and the delivery failure follows as a log line
  // before the idle status.
  const Case cases[] = {
      {audio::OutputMode::Paste, [](auto&, auto& clipboard) { clipboard.busy_answers = 6; },
       "Output failed: couldn't set clipboard: The native clipboard is not accessible due to "
       "being held by another party."},
      {audio::OutputMode::Paste,
       [&](auto& keyboards, auto&) {
         // Captures by reference because the failure text reuses no_key from the enclosing scope.
         keyboards.failing_step = "click v";
         keyboards.failure_description = no_key;
       },
       "Output failed: couldn't paste: " + no_key},
      {audio::OutputMode::Type,
       [](auto& keyboards, auto&) { keyboards.failing_step = "text Ready."; },
       "Output failed: couldn't type text: the fake keyboard refused"},
  };
  // One engine serves all cases since the answer text is the same; only the worker and its fakes
  // are renewed.
  ScopedEnv text("TEST_SPEECH_SERVER_TEXT", "Ready.");
  start_engine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    start_worker(config_with(c.output), c.prepare);
    transcribe({one_second_at(16000)});
    EXPECT_EQ(app_.events(),
              (std::vector<EmittedEvent>{status_event(true), transcript_event("Ready."),
                                         log_event(c.line), status_event(false)}));
  }
  // clipboard_ belongs to the last case, the Type one, which never touches the clipboard.
  EXPECT_EQ(clipboard_->attempts(), 0) << "type mode leaves the clipboard alone";
}

}  // namespace
}  // namespace lirra::audio
