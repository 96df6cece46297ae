// Faults around the real program (program_harness.h), each caused from outside while it runs:
// its speech server killed in the middle of a request, exiting as it starts or not being the
// server at all, another runtime holding the runtime lock, the microphone going away and coming
// back, a second launch while a start is under way, and Quit while a phrase is being transcribed.
// After each the program goes on, says what happened in its activity list, keeps its settings
// and the transcripts it has delivered, and transcribes the next phrase. Last, the program ended
// from outside with a signal: it leaves as "Quit" does, and killed outright it takes its speech
// server along.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>

#include "engine/engine.h"
#include "loopback_server.h"
#include "playback/ducking.h"
#include "pulse_server.h"
#include "received_audio.h"
// After GoogleTest and the headers above: Xlib's macros clash with their names.
#include "program_harness.h"
#include "x11_clients.h"

namespace lirra::e2e {
namespace {

using testing::port_is_free;
using testing::ScopedEnv;

// What the speech server answers for every phrase.
constexpr const char* kHeard = "Every word of this phrase arrived.";

constexpr const char* kServerHeld =
    "Another Halvet Lirra is already running on this machine. Close it first — only one Lirra "
    "can dictate at a time.";
constexpr const char* kNotTheServer =
    "Another process is holding http://127.0.0.1:5292 and isn't the transcription engine. Close "
    "whatever is using that port and try again.";
constexpr const char* kExitedAtStart = "whisper-server exited during startup.";
constexpr const char* kDisconnected = "Microphone disconnected — reconnecting…";
constexpr const char* kNoMicrophone = "No microphone available — waiting to reconnect…";

// The transcripts the dashboard's home view lists, newest first.
constexpr const char* kTranscripts = R"js(
return [...document.querySelectorAll(".transcript-latest, .transcript-item")]
    .map((item) => item.textContent.trim());
)js";

// 0.8 s of a tone: something for the microphone to hear. The test server answers any phrase.
const std::vector<std::int16_t>& tone() {
  static const std::vector<std::int16_t> samples = [] {
    std::vector<std::int16_t> out(testing::kMicRate * 8 / 10);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / testing::kMicRate;
      out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    return out;
  }();
  return samples;
}

// Whether a TCP connection to the speech server's port is open in this network namespace: the
// request of a phrase is on its way. 5292 is 14AC in /proc/net/tcp; 01 is ESTABLISHED.
bool request_open() {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && remote.ends_with(":14AC")) return true;
  }
  return false;
}

std::size_t count(const Json& lines, const std::string& line) {
  return lines.is_array() ? static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line))
                          : 0;
}

class FaultTest : public ProgramTest {
 protected:
  // The program goes first: it uses the servers below.
  ~FaultTest() override { end_program(); }

  // Starts the program and hears its transcripts from then on.
  void start_program() {
    start();
    if (client_) client_->request({{"listen", "lirra://transcript"}});
  }

  Json activity() { return page("main", kActivity); }

  bool dictating() {
    const Json seen = status();
    return seen.value("armed", false) && seen.value("engineRunning", false);
  }
  ::testing::AssertionResult becomes_dictating() {
    if (eventually([&] { return dictating(); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << status().dump() << " " << activity().dump();
  }

  // Whether the activity list comes to hold `line` (`times` times, when given).
  ::testing::AssertionResult activity_shows(const std::string& line, std::size_t times = 0) {
    Json seen;
    if (eventually([&] {
          const std::size_t found = count(seen = activity(), line);
          return times == 0 ? found > 0 : found == times;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no \"" << line << "\" in " << seen.dump();
  }
  ::testing::AssertionResult activity_shows_start(const std::string& start) {
    Json seen;
    if (eventually([&] {
          seen = activity();
          return seen.is_array() && std::any_of(seen.begin(), seen.end(), [&](const Json& line) {
                   return line.get<std::string>().starts_with(start);
                 });
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "no line beginning \"" << start << "\" in " << seen.dump();
  }

  // Holds push-to-talk while the microphone hears a tone (`outage`, when given, happens in the
  // middle of it), then lets go.
  void say_phrase(const std::function<void()>& outage = {}) {
    ASSERT_EQ(client_->invoke("ptt_set", {{"active", true}})["ok"], nullptr);
    pulse_.feed(tone());
    ASSERT_TRUE(pulse_.wait_until_fed());
    if (outage) {
      outage();
      // The first block after an outage goes to the pipe that was unloaded, and is lost.
      pulse_.feed(std::vector<std::int16_t>(160, 0));
      pulse_.feed(tone());
      ASSERT_TRUE(pulse_.wait_until_fed());
    }
    ASSERT_EQ(client_->invoke("ptt_set", {{"active", false}})["ok"], nullptr);
    // The microphone is a pipe that says nothing unless fed: a last chunk hands the phrase over.
    pulse_.feed(std::vector<std::int16_t>(1600, 0));
  }

  // Whether `expected` transcripts have arrived since the start, each of them kHeard.
  ::testing::AssertionResult transcribed(std::size_t expected) {
    const auto texts = client_->events("lirra://transcript", expected);
    if (texts.size() == expected &&
        std::all_of(texts.begin(), texts.end(), [](const Json& t) { return t == kHeard; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << texts.size() << " transcripts, not " << expected << "; " << activity().dump();
  }

  // The speech server's program replaced: `script` as a shell script, or the test speech server
  // again when empty.
  void install_server(const std::string& script = "") {
    const auto next = program_dir_ / "next-server";
    if (script.empty()) {
      std::filesystem::copy_file(TEST_SPEECH_SERVER_PATH, next);
    } else {
      std::ofstream(next) << script;
    }
    std::filesystem::permissions(next, std::filesystem::perms::owner_all);
    std::filesystem::rename(next, server_);
  }

  pid_t wait_for_server() {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] { return (pid = process_running(server_)) != 0; }));
    return pid;
  }

  testing::PulseServer pulse_;  // the microphone
  testing::TempDir record_dir_;
  ScopedEnv record_env_{"TEST_SPEECH_SERVER_RECORD_DIR", record_dir_.path().string()};
  ScopedEnv text_env_{"TEST_SPEECH_SERVER_TEXT", kHeard};
};

TEST_F(FaultTest, ASpeechServerKilledDuringARequestIsReportedAndANewServerTranscribes) {
  add_model("small.en");
  start_program();
  ASSERT_TRUE(becomes_dictating());
  say_phrase();
  ASSERT_TRUE(transcribed(1));
  const Json settings = config();

  // Stopped, the server's socket still takes the connection and the request, and never answers.
  const pid_t server = wait_for_server();
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  say_phrase();
  ASSERT_TRUE(eventually([&] { return status().value("busy", false) && request_open(); }));
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  EXPECT_TRUE(activity_shows_start("transcription request failed: "));
  EXPECT_TRUE(eventually([&] { return !status().value("busy", true); }));
  EXPECT_EQ(program_process_->wait(0ms), -1) << "the program goes on";

  // A start for the same model does not take the dead server for a running one: a new server
  // starts, and the next phrase is transcribed.
  EXPECT_EQ(client_->invoke("start_engine", {{"modelId", "small.en"}})["ok"], nullptr);
  EXPECT_NE(wait_for_server(), server);
  ASSERT_TRUE(becomes_dictating());
  say_phrase();
  EXPECT_TRUE(transcribed(2));
  EXPECT_TRUE(page_shows("main", kTranscripts, Json::array({kHeard, kHeard})));
  EXPECT_EQ(config(), settings);
}

// One program run: the runtime lock held by another runtime at launch, then a server that exits
// as it starts, then a program on the server's port that is not the server. Each start fails
// with its own message, and leaves nothing behind that would stop the next one.
TEST_F(FaultTest, FailedStartsSayWhyAndTheNextStartDictates) {
  add_model("small.en");
  // The other runtime, with its own speech server (on a port of its own, so as not to answer
  // this program's probes).
  auto other_runtime = platform::bind_loopback(engine::kRuntimeLockPort);
  ASSERT_TRUE(other_runtime.listener);
  testing::TempDir other_dir;
  const auto other_server = other_dir.path() / engine::kServerExecutable;
  std::filesystem::copy_file(TEST_SPEECH_SERVER_PATH, other_server);
  Process others_server({other_server.string(), "--port", "5399"});
  ASSERT_TRUE(eventually([] { return !port_is_free(5399); }));
  start_program();
  // The launch routine or the page's microphone watch, whichever starts first, says it.
  EXPECT_TRUE(activity_shows_start("Auto-start "));
  EXPECT_TRUE(count(activity(), std::string("Auto-start skipped: ") + kServerHeld) +
                  count(activity(), std::string("Auto-start failed: ") + kServerHeld) ==
              1)
      << activity().dump();
  EXPECT_TRUE(activity_shows(std::string("Engine failed to start: ") + kServerHeld));
  EXPECT_EQ(others_server.wait(0ms), -1) << "the other runtime's server was left alone";
  EXPECT_EQ(process_running(server_), 0) << "no server was launched";
  EXPECT_FALSE(status().value("engineRunning", true));
  other_runtime.listener.reset();
  const Json settings = config();

  const Json start_engine = {{"modelId", "small.en"}};
  install_server("#!/bin/sh\nexit 1\n");
  EXPECT_EQ(client_->invoke("start_engine", start_engine)["error"], kExitedAtStart);
  EXPECT_TRUE(activity_shows(std::string("Engine failed to start: ") + kExitedAtStart));
  EXPECT_FALSE(status().value("engineRunning", true)) << "no dead server is held";
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort));
  install_server();

  {
    testing::LoopbackServer<> foreign;
    // As the test speech server binds: the program's server cannot share the port.
    foreign.routes().set_socket_options([](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    foreign.routes().Post(".*", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("Not Found", "text/plain");
    });
    ASSERT_TRUE(foreign.start(engine::kServerPort));
    EXPECT_EQ(client_->invoke("start_engine", start_engine)["error"], kNotTheServer);
    EXPECT_TRUE(activity_shows(std::string("Engine failed to start: ") + kNotTheServer));
  }
  EXPECT_FALSE(status().value("engineRunning", true));

  EXPECT_EQ(client_->invoke("start_listening")["ok"], nullptr);
  ASSERT_TRUE(becomes_dictating());
  say_phrase();
  EXPECT_TRUE(transcribed(1));
  EXPECT_EQ(config(), settings);
}

TEST_F(FaultTest, AMicrophoneOutageInTheMiddleOfAPhraseIsReportedAndThePhraseGoesOn) {
  add_model("small.en");
  start_program();
  ASSERT_TRUE(becomes_dictating());
  say_phrase([&] {
    pulse_.unload_mic();
    EXPECT_TRUE(activity_shows(kDisconnected));
    EXPECT_TRUE(activity_shows(kNoMicrophone));
    // The dashboard's own look at the devices.
    EXPECT_TRUE(
        activity_shows("Microphone removed — will reconnect automatically when one is back."));
    EXPECT_TRUE(status().value("recording", false)) << "the key is still held";
    pulse_.load_mic();
    EXPECT_TRUE(activity_shows("Microphone reconnected: Test Microphone."));
  });
  ASSERT_TRUE(transcribed(1));
  // One phrase, with what was said before the outage and after it.
  const auto wavs = testing::received_wavs(record_dir_.path());
  ASSERT_EQ(wavs.size(), 1u);
  // What was in flight when the source went is lost.
  EXPECT_GE(wavs[0].samples.size(), 2 * tone().size() * 7 / 8);
  const Json lines = activity();
  for (const char* line : {kDisconnected, kNoMicrophone}) EXPECT_EQ(count(lines, line), 1u) << line;

  say_phrase();
  EXPECT_TRUE(transcribed(2));
}

TEST_F(FaultTest, WithoutAMicrophoneAtLaunchDictationStartsWhenOneIsPluggedIn) {
  pulse_.unload_mic();
  add_model("small.en");
  start_program();
  EXPECT_TRUE(activity_shows("Auto-start skipped: No microphone / input device found."));
  EXPECT_FALSE(status().value("armed", true));

  pulse_.load_mic();
  EXPECT_TRUE(activity_shows("Microphone detected — getting ready."));
  ASSERT_TRUE(becomes_dictating());
  EXPECT_TRUE(activity_shows("Ready — small.en loaded, listening.", 1));
  say_phrase();
  EXPECT_TRUE(transcribed(1));
}

TEST_F(FaultTest, TheChosenMicrophoneUnpluggedGivesWayToTheDefaultUntilItIsBack) {
  // A second microphone, which is the default while the chosen one is away.
  pulse_.pactl_ok({"load-module", "module-null-source", "source_name=desk", "description=Desk"});
  add_model("small.en");
  start_program();
  ASSERT_TRUE(becomes_dictating());
  ASSERT_EQ(page("main", change_settings_script({{"device", testing::kMicDescription}})), true);
  const std::string named =
      std::string("Microphone reconnected: ") + testing::kMicDescription + ".";
  EXPECT_TRUE(activity_shows(named, 1));

  pulse_.unload_mic();
  EXPECT_TRUE(activity_shows(kDisconnected));
  EXPECT_TRUE(activity_shows("Microphone reconnected: Desk."));
  pulse_.load_mic();
  EXPECT_TRUE(activity_shows(named, 2));
  EXPECT_EQ(count(activity(), kNoMicrophone), 0u);
  EXPECT_EQ(config().value("device", ""), testing::kMicDescription) << "the choice stays";

  say_phrase();
  EXPECT_TRUE(transcribed(1));
}

TEST_F(FaultTest, ASecondLaunchWhileAStartIsUnderWayShowsTheDashboardAndTheStartGoesOn) {
  // Long enough for the start to be seen under way on a machine that is busy with other work, and
  // for the start's answer to come after WebKit has let go of the script values of its call.
  ScopedEnv slow("TEST_SPEECH_SERVER_READY_DELAY_MS", "10000");
  add_model("small.en");
  start_program();
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  // The dashboard's, not the pill's: the pill shows "Starting…" only from the phase event, which a
  // pill page that loads after the start began has missed.
  ASSERT_TRUE(page_shows("main", "return textOf('.pill-text');", "Starting…"));
  const pid_t server = wait_for_server();

  Process second({program_.string()});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(eventually([&] { return x_.viewable(dashboard); })) << "the dashboard shows";
  ASSERT_TRUE(becomes_dictating());
  EXPECT_EQ(process_running(server_), server) << "the server being started was left alone";
  EXPECT_TRUE(activity_shows("Ready — small.en loaded, listening.", 1));
  say_phrase();
  EXPECT_TRUE(transcribed(1));
}

TEST_F(FaultTest, QuitWhileAPhraseIsBeingTranscribedTypesNothingAndLeavesNoServer) {
  add_model("small.en");
  start_program();
  ASSERT_TRUE(becomes_dictating());
  ASSERT_EQ(page("main", change_settings_script({{"output", "type"}})), true);
  ASSERT_TRUE(eventually([&] { return config().value("output", "") == "type"; }));
  testing::KeyWindow target;  // the focused application
  say_phrase();
  ASSERT_TRUE(transcribed(1));
  ASSERT_EQ(target.wait_for_text(kHeard), kHeard);
  target.clear();

  const pid_t server = wait_for_server();
  ASSERT_EQ(::kill(server, SIGSTOP), 0);  // the request stays unanswered
  say_phrase();
  ASSERT_TRUE(eventually([&] { return status().value("busy", false) && request_open(); }));
  quit();
  // A key of the test's own, after the program has ended: whatever the program typed would have
  // reached the window before it.
  x_.key(XK_z, true);
  x_.key(XK_z, false);
  EXPECT_EQ(target.wait_for_text("z"), "z");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(server))) << "server ended";
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort));
  EXPECT_TRUE(port_is_free(engine::kServerPort));
}

// How the program is ended from outside. `kill`, a logout or a service manager send SIGTERM to
// the program alone; Ctrl+C or a closing terminal send to its whole process group, so the speech
// server and the web processes get the signal too.
struct Ending {
  const char* name;
  int signal;
  bool whole_group;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class EndingFromOutside : public FaultTest {
 protected:
  const std::vector<std::uint32_t> before_ =
      std::vector<std::uint32_t>(2, testing::raw_volume(0.6));
  const std::vector<std::uint32_t> ducked_ =
      std::vector<std::uint32_t>(2, testing::raw_volume(playback::kDuckLevel));

  // Dictating in push-to-talk with other audio lowered, and a phrase being recorded: the key is
  // held, the microphone hears it, the speaker is ducked.
  void record_with_the_speaker_ducked() {
    pulse_.pactl_ok({"set-sink-volume", testing::kSink, std::to_string(before_[0])});
    add_model("small.en");
    start_program();
    ASSERT_TRUE(becomes_dictating());
    ASSERT_EQ(page("main", change_settings_script({{"mode", "push_to_talk"}, {"ducking", "duck"}})),
              true);
    ASSERT_TRUE(eventually([&] { return config().value("ducking", "") == "duck"; }));
    ASSERT_EQ(client_->invoke("ptt_set", {{"active", true}})["ok"], nullptr);
    pulse_.feed(tone());
    ASSERT_TRUE(eventually([&] { return pulse_.sink_volumes() == ducked_; }))
        << pulse_.sink_volumes()[0];
    ASSERT_TRUE(status().value("recording", false));
    ASSERT_NE(wait_for_server(), 0);
  }

  void send(const Ending& ending) {
    const pid_t pid = program_process_->pid();
    ASSERT_EQ(::kill(ending.whole_group ? -pid : pid, ending.signal), 0);
  }

  // A process that ends lets go of its memory before its sockets, and its program file with its
  // memory: on a busy machine a port can still be bound for a moment after the server's process
  // reads as gone.
  static bool port_let_go(std::uint16_t port) {
    return eventually([&] { return port_is_free(port); }, 1s);
  }
};

class EndingTest : public EndingFromOutside, public ::testing::WithParamInterface<Ending> {};

TEST_P(EndingTest, ItLeavesAsQuitDoesWithTheSpeakerBackAndNothingLeftRunning) {
  own_process_group_ = GetParam().whole_group;
  record_with_the_speaker_ducked();
  send(GetParam());
  EXPECT_EQ(program_process_->wait(), 0);
  EXPECT_EQ(pulse_.sink_volumes(), before_) << "the ducked speaker is restored";
  EXPECT_EQ(process_running(server_), 0) << "no speech server is left";
  EXPECT_TRUE(port_let_go(engine::kServerPort));
  EXPECT_TRUE(port_let_go(engine::kRuntimeLockPort));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingTest,
                         ::testing::Values(Ending{"Terminate", SIGTERM, false},
                                           Ending{"Interrupt", SIGINT, false},
                                           Ending{"HangUp", SIGHUP, false},
                                           Ending{"CtrlCInItsTerminal", SIGINT, true},
                                           Ending{"ItsTerminalClosing", SIGHUP, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A way out that hangs (the sound server has stopped answering, so the speaker cannot be restored)
// still ends at the second signal, and the speech server goes with the program.
TEST_F(EndingFromOutside, ASecondSignalEndsAWayOutThatHangs) {
  record_with_the_speaker_ducked();
  pulse_.pause();
  send({"Terminate", SIGTERM, false});
  EXPECT_EQ(program_process_->wait(500ms), -1) << "the way out waits for the sound server";
  send({"Terminate", SIGTERM, false});
  program_process_->wait();
  const bool ended = !std::filesystem::exists("/proc/" + std::to_string(program_process_->pid()));
  pulse_.resume();
  EXPECT_TRUE(ended) << "the second signal ends the program";
  EXPECT_TRUE(eventually([&] { return process_running(server_) == 0; }, 1s))
      << "no speech server is left";
  EXPECT_TRUE(port_let_go(engine::kServerPort));
}

TEST_F(EndingFromOutside, KilledOutrightItTakesItsSpeechServerAlong) {
  add_model("small.en");
  start_program();
  ASSERT_TRUE(becomes_dictating());
  ASSERT_NE(wait_for_server(), 0);
  ASSERT_EQ(::kill(program_process_->pid(), SIGKILL), 0);
  EXPECT_EQ(program_process_->wait(), -1) << "killed";
  EXPECT_TRUE(eventually([&] { return process_running(server_) == 0; }, 1s))
      << "the speech server ends with the program";
  EXPECT_TRUE(port_let_go(engine::kServerPort));
}

}  // namespace
}  // namespace lirra::e2e
