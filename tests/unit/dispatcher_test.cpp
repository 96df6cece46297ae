/*
 * Tests the command dispatcher, which routes a page call by name to its command body and answers
 * it through a callback. `invoke` turns that callback into a shared future. A test can then see
 * whether the call was taken, and whether the answer came before the dispatcher returned or later
 * from a runtime task. `DispatcherTest` wires an `Engine` and an `audio::Capture` to fakes;
 * `GatedHttp` can hold requests, so a slow server or download can be paused mid-call. The tests
 * pin exact answer and error texts, which managed state each command needs, and status and log
 * events. They also cover window calls and how the `Runtime` runs tasks.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "audio/capture.h"
#include "audio/status_event.h"
#include "commands/commands.h"
#include "commands/dispatcher.h"
#include "context/context.h"
#include "lib/status_listeners.h"
#include "models/download.h"
#include "platform/fake/fake_audio_input.h"
#include "platform/fake/fake_audio_output.h"
#include "platform/fake/fake_endpoint_volume.h"
#include "platform/fake/fake_process.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"
#include "util/json.h"
#include "util/runtime.h"

namespace lirra {

// The real page table is generated with the pages; the context needs only some table here.
std::span<const context::PageFile> context::embedded_pages() { return {}; }
// The script hash table is empty too; no test here reads it.
std::span<const std::string_view> context::embedded_script_hashes() { return {}; }

namespace {

using namespace std::chrono_literals;
using Answer = Result<std::string>;
using shell::FakeApp;
using testing::TempDir;

// `get_config`'s answer for the built-in settings, with keys in this fixed order.
constexpr const char* kBuiltInConfig =
    R"({"device":null,"mode":"toggle","language":"en","output":"paste","cleanup":true,)"
    R"("vadSensitivity":0.6,"silenceMs":700,"modelId":"base.en","hideWidgetWhenIdle":false,)"
    R"("ducking":"off","playCues":true,"cueVolume":1.0,"cueSound":"glass","cueDevice":null})";

// An HTTP client whose answers wait while its gate is closed: a speech server that has not
// become ready yet, a model download that is still running.
class GatedHttp : public platform::HttpClient {
 public:
  // Each request first counts itself and waits at the gate; only then does `throws` choose between
  // an exception and a 200 answer.
  Result<platform::HttpResponse> perform(const platform::HttpRequest&) override {
    pass_gate();
    if (throws) throw std::runtime_error("the probe broke");
    return platform::HttpResponse{200, "ok"};
  }
  // Streaming also waits at the gate and then always fails, so a download never receives data.
  Result<> stream(const platform::HttpRequest&, const platform::HttpStreamHandlers&) override {
    pass_gate();
    return fail("the repository is not reachable in this test");
  }

  // Closing holds requests that arrive afterwards; ones already past the gate go on.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // `notify_all` wakes every request waiting in `pass_gate`.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once `count` requests have reached the gate, including any still held there; false after
  // 30 s.
  bool wait_for_requests(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return requests_ >= count; });
  }

 private:
  // The count is raised and announced before waiting, so `wait_for_requests` sees a request while
  // it is still held.
  void pass_gate() {
    std::unique_lock lock(mutex_);
    ++requests_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Open from the start, so tests that never close the gate are not held.
  bool open_ = true;
  int requests_ = 0;

 public:
  std::atomic<bool> throws{false};  // every request throws, as a broken client might
};

// One page call in flight: whether the dispatcher took it, and its answer when it comes.
struct Call {
  // Whether `invoke_handler` recognised the command name.
  bool handled = false;
  std::shared_future<Answer> answer;

  // A zero wait only polls, so this never blocks.
  bool answered() const { return answer.wait_for(0s) == std::future_status::ready; }
  bool answered_within(std::chrono::seconds timeout) const {
    return answer.wait_for(timeout) == std::future_status::ready;
  }
};

// The promise is owned through `shared_ptr` because the answer callback is copied into the call
// record. If the dispatcher drops that record unanswered, the last owner destroys the promise
// unset, and `get()` then throws `std::future_error`.
Call invoke(shell::App& app, const std::string& name, const std::string& args = "{}",
            shell::WindowHandle window = nullptr) {
  auto promise = std::make_shared<std::promise<Answer>>();
  Call call;
  call.answer = promise->get_future().share();
  call.handled = commands::invoke_handler(
      app, {name, args, std::move(window),
            [promise](Answer answer) { promise->set_value(std::move(answer)); }});
  return call;
}

// Errors get a leading "!", so one string comparison checks both success and failure text.
std::string text_of(const Answer& answer) { return answer ? answer.value() : "!" + answer.error(); }

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    app_.set_data_dir(home_.path() / "com.halvet.lirra");
    EngineTimings quick;
    // 10 ms between readiness probes keeps engine starts short.
    quick.probe_interval = 10ms;
    engine_ =
        std::make_shared<Engine>(app_, server_dir_.path(), EnginePorts{launcher_, http_}, quick);
    platform::Platform ports;
    ports.http = http_;
    ports.audio_input = input_;
    ports.audio_output = output_;
    ports.endpoint_volume = std::make_shared<platform::FakeEndpointVolumeProvider>();
    ports.processes = launcher_;
    capture_ = std::make_shared<audio::Capture>(
        app_, engine_, std::make_shared<audio::SharedState>(), audio::PhraseSender{}, ports);
    // Status events from the capture are emitted on `app_`, where `status_events()` counts them.
    listen_to_status(*capture_);
    output_->set_devices({{"speaker", "Speaker"}}, 0);
    // Cue plays last a hundredth of their real length.
    output_->set_time_scale(0.01);
  }

  // The gate is opened first so no request held in `pass_gate` keeps a task from ending. Then the
  // runtime, if a command made one, the engine and any cue play are stopped.
  ~DispatcherTest() override {
    http_->open();
    if (const auto runtime = app_.state().try_get<Runtime>()) runtime->shutdown();
    shutdown_engine(*engine_);
    output_->wait_until_idle();
  }

  // Tests that need commands to find their state call this first; without it, command bodies fail
  // naming the missing field.
  void register_state() {
    app_.state().manage(engine_);
    app_.state().manage(capture_);
    app_.state().manage(std::make_shared<context::AppContext>(context::build_context()));
  }

  // A call that runs at once is answered before the dispatcher returns.
  Answer now(const std::string& name, const std::string& args = "{}") {
    const Call call = invoke(app_, name, args);
    EXPECT_TRUE(call.handled) << name;
    EXPECT_TRUE(call.answered()) << name << " was not answered at once";
    // Without an answer, `get()` would block, so a failure result is returned instead.
    return call.answered() ? call.answer.get() : fail("no answer");
  }

  std::size_t status_events() const { return app_.payloads(audio::kStatusEvent).size(); }

  // Only the file's existence matters; its contents are a placeholder.
  void write(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "model";
  }

  TempDir home_;
  TempDir server_dir_;
  FakeApp app_;
  std::shared_ptr<GatedHttp> http_ = std::make_shared<GatedHttp>();
  std::shared_ptr<platform::FakeProcessLauncher> launcher_ =
      std::make_shared<platform::FakeProcessLauncher>();
  std::shared_ptr<platform::FakeAudioInput> input_ = std::make_shared<platform::FakeAudioInput>();
  std::shared_ptr<platform::FakeAudioOutput> output_ =
      std::make_shared<platform::FakeAudioOutput>();
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<audio::Capture> capture_;
};

TEST(DispatcherNamesTest, EveryCommandIsHandledAndAnsweredOnceOtherNamesAreNot) {
  FakeApp app;  // nothing registered: every body stops early, with or without an error
  // The array's declared size must equal the number of names, 21.
  const std::array<const char*, 21> names = {"status",
                                             "ptt_set",
                                             "test_cue",
                                             "get_config",
                                             "set_config",
                                             "set_hotkey",
                                             "list_models",
                                             "stop_engine",
                                             "delete_model",
                                             "start_engine",
                                             "download_model",
                                             "stop_listening",
                                             "show_dashboard",
                                             "install_update",
                                             "get_app_version",
                                             "start_listening",
                                             "show_overlay_menu",
                                             "check_for_updates",
                                             "list_input_devices",
                                             "list_output_devices",
                                             "engine_binary_present"};
  for (const char* name : names) {
    const Call call = invoke(app, name);
    EXPECT_TRUE(call.handled) << name;
    EXPECT_TRUE(call.answered_within(30s)) << name;
  }
  // Each name differs from a real one only by case, spaces, a hyphen, one letter, a newline or
  // being empty, so matching must be exact.
  for (const char* name : {"Status", "STATUS", "status ", " status", "statu", "statuss", "ptt-set",
                           "get-config", "start_Engine", "show_overlay_menu\n", ""}) {
    const Call call = invoke(app, name);
    EXPECT_FALSE(call.handled) << '"' << name << '"';
    // The dispatcher lets go of the call unanswered; the shell rejects it.
    EXPECT_THROW(call.answer.get(), std::future_error) << '"' << name << '"';
  }
  // Built with length 7 so the trailing NUL is part of the name, which must then not be taken.
  EXPECT_FALSE(invoke(app, std::string("status\0", 7)).handled);
  // A runtime started by any command body is shut down so no task thread outlives the test.
  if (const auto runtime = app.state().try_get<Runtime>()) runtime->shutdown();
}

TEST_F(DispatcherTest, PttSetArgumentErrorsChangeNothing) {
  register_state();
  capture_->shared->armed = true;  // listening on, so a valid call would set the flag
  struct Case {
    const char* args;
    const char* rejection;
  };
  // A missing, wrongly cased or wrongly typed `active` key, a JSON array and empty arguments are
  // each rejected with the command and key named.
  const Case cases[] = {
      {"{}",
       "invalid args `active` for command `ptt_set`: command ptt_set missing required key "
       "active"},
      {"[true]",
       "invalid args `active` for command `ptt_set`: command ptt_set missing required "
       "key active"},
      {"",
       "invalid args `active` for command `ptt_set`: command ptt_set missing required key "
       "active"},
      {R"({"Active":true})",
       "invalid args `active` for command `ptt_set`: command ptt_set "
       "missing required key active"},
      {R"({"active":"true"})",
       "invalid args `active` for command `ptt_set`: invalid type: "
       "string \"true\", expected a boolean"},
      {R"({"active":1})",
       "invalid args `active` for command `ptt_set`: invalid type: integer "
       "`1`, expected a boolean"},
      {R"({"active":null})",
       "invalid args `active` for command `ptt_set`: invalid type: null, "
       "expected a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(now("ptt_set", c.args)), std::string("!") + c.rejection) << c.args;
  }
  // No rejected call started recording or sent status.
  EXPECT_FALSE(capture_->shared->recording.load());
  EXPECT_EQ(status_events(), 0u);

  // Extra keys are ignored; with `armed` set, active true starts recording and sends exactly one
  // status event.
  EXPECT_EQ(text_of(now("ptt_set", R"({"active":true,"extra":[1,2],"id":"x"})")), "null");
  EXPECT_TRUE(capture_->shared->recording.load());
  EXPECT_EQ(status_events(), 1u);
}

TEST_F(DispatcherTest, GetConfigAnswersTheSettingsInForce) {
  register_state();
  EXPECT_EQ(text_of(now("get_config")), kBuiltInConfig);

  // Keys arrive in a different order from the answer; `get_config` writes them back in its own
  // fixed order.
  const std::string pushed =
      R"({"cueDevice":"Desk speakers","device":"USB mic","mode":"push_to_talk","language":"de",)"
      R"("output":"type","cleanup":false,"vadSensitivity":0.25,"silenceMs":1200,)"
      R"("modelId":"small","hideWidgetWhenIdle":true,"ducking":"duck","playCues":false,)"
      R"("cueVolume":0.5,"cueSound":"click"})";
  EXPECT_EQ(text_of(now("set_config", R"({"config":)" + pushed + "}")), "null");
  const Answer after = now("get_config");
  EXPECT_EQ(text_of(after),
            R"({"device":"USB mic","mode":"push_to_talk","language":"de","output":"type",)"
            R"("cleanup":false,"vadSensitivity":0.25,"silenceMs":1200,"modelId":"small",)"
            R"("hideWidgetWhenIdle":true,"ducking":"duck","playCues":false,"cueVolume":0.5,)"
            R"("cueSound":"click","cueDevice":"Desk speakers"})");

  // A record lacking `mode` is rejected whole rather than filled from defaults.
  EXPECT_EQ(text_of(now("set_config", R"({"config":{"language":"en","output":"paste",)"
                                      R"("cleanup":true,"vadSensitivity":0.6,"silenceMs":700,)"
                                      R"("modelId":"base.en"}})")),
            "!invalid args `config` for command `set_config`: missing field `mode`");
  EXPECT_EQ(text_of(now("set_config", "{}")),
            "!invalid args `config` for command `set_config`: command set_config missing "
            "required key config");
  EXPECT_EQ(text_of(now("set_config", R"({"config":"toggle"})")),
            "!invalid args `config` for command `set_config`: invalid type: string \"toggle\", "
            "expected struct Config");
  EXPECT_EQ(text_of(now("get_config")), text_of(after)) << "a rejected record changes nothing";
  EXPECT_EQ(status_events(), 0u) << "settings send no status event";
}

TEST_F(DispatcherTest, SetConfigHidingTheIdlePillHidesItAtOnce) {
  register_state();
  const auto pill = app_.add_window("overlay");
  pill->visible = true;
  audio::Config config = audio::Config::built_in();
  config.hide_widget_when_idle = true;

  // By the time the answer exists, the overlay window is already hidden.
  EXPECT_EQ(text_of(now("set_config", R"({"config":)" + config.serialize() + "}")), "null");
  EXPECT_FALSE(pill->visible.load()) << "hidden from the dispatcher's (main) thread at once";
  EXPECT_EQ(status_events(), 0u);
}

TEST_F(DispatcherTest, DeviceListsNameEachDeviceOnce) {
  register_state();
  // The third device is built with false and is left out. The fourth repeats a name exactly and is
  // listed once. "usb mic" differs in case from "USB mic" and is kept.
  input_->set_devices(
      {std::make_shared<platform::FakeInputDevice>("Built-in mic"),
       std::make_shared<platform::FakeInputDevice>("USB mic"),
       std::make_shared<platform::FakeInputDevice>("hidden", platform::InputConfig{}, false),
       std::make_shared<platform::FakeInputDevice>("Built-in mic"),
       std::make_shared<platform::FakeInputDevice>("usb mic")});
  // The nameless output is skipped, and the second Speakers collapses into the first.
  output_->set_devices({{"a", "Speakers"}, {"b", std::nullopt}, {"c", "HDMI"}, {"d", "Speakers"}},
                       0);
  EXPECT_EQ(text_of(now("list_input_devices")), R"(["Built-in mic","USB mic","usb mic"])");
  EXPECT_EQ(text_of(now("list_output_devices")), R"(["Speakers","HDMI"])");

  // Listing failures answer an empty list rather than an error.
  input_->fail_listing("the audio server went away");
  output_->set_enumeration_fails(true);
  EXPECT_EQ(text_of(now("list_input_devices")), "[]");
  EXPECT_EQ(text_of(now("list_output_devices")), "[]");
}

TEST_F(DispatcherTest, DownloadModelAnswersBeforeTheDownloadEnds) {
  register_state();
  auto settings = std::make_shared<models::DownloadSettings>();
  // Never contacted: every request goes to `GatedHttp`.
  settings->repository = "http://127.0.0.1:9/models";
  app_.state().manage(settings);
  // With the gate closed, the download's request is held, so the command has to answer without
  // waiting for it.
  http_->close();

  EXPECT_EQ(text_of(now("download_model", R"({"id":"tiny.en"})")), "null");
  ASSERT_TRUE(http_->wait_for_requests(1)) << "the download runs on its own thread";
  // No ready event while the request is held.
  EXPECT_TRUE(app_.payloads(models::kModelReadyEvent).empty());
  http_->open();
  ASSERT_TRUE(app_.wait_for_events(models::kModelReadyEvent, 1));

  // The id is checked against the known models before any download starts.
  EXPECT_EQ(text_of(now("download_model", R"({"id":"huge"})")), "!unknown model: huge");
  EXPECT_EQ(text_of(now("download_model", R"({"id":7})")),
            "!invalid args `id` for command `download_model`: invalid type: integer `7`, expected "
            "a string");
}

TEST_F(DispatcherTest, SmallAnswers) {
  register_state();
  // Whether the server binary file exists decides the answer.
  EXPECT_EQ(text_of(now("engine_binary_present")), "false");
  write(server_dir_.path() / "whisper-server");
  EXPECT_EQ(text_of(now("engine_binary_present")), "true");

  EXPECT_EQ(text_of(now("get_app_version")), R"("0.2.9")");
  // With nothing started, status reports everything off and no model.
  EXPECT_EQ(text_of(now("status")),
            R"({"armed":false,"recording":false,"busy":false,"engineRunning":false,)"
            R"("modelId":null})");
  EXPECT_EQ(text_of(now("stop_listening")), "null");
  EXPECT_EQ(status_events(), 1u) << "stop_listening's status comes from the capture";
}

struct ThrowingBody {
  const char* name;
  const char* args;
  const char* answer;
};

// Lets gtest print a parameter by its command name.
void PrintTo(const ThrowingBody& body, std::ostream* out) { *out << body.name; }

class ThrowingBodyTest : public DispatcherTest,
                         public ::testing::WithParamInterface<ThrowingBody> {};

TEST_P(ThrowingBodyTest, AnswersWithItsCommandsOwnWords) {
  register_state();
  // The binary and the model file let both starts get as far as the readiness probe, which then
  // throws.
  write(server_dir_.path() / "whisper-server");
  write(home_.path() / "com.halvet.lirra" / "models" / "ggml-base.en.bin");
  http_->throws = true;  // the speech server's readiness probe throws
  const Call call = invoke(app_, GetParam().name, GetParam().args);
  ASSERT_TRUE(call.answered_within(30s));
  EXPECT_EQ(text_of(call.answer.get()), GetParam().answer);
}

// Each case's test name is its command name. The thrown exception comes back as an error naming
// the failed task and the exception's text.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ThrowingBodyTest,
    ::testing::Values(
        ThrowingBody{"start_engine", R"({"modelId":"base.en"})",
                     "!engine start task failed: task `start_engine` panicked: the probe broke"},
        ThrowingBody{"start_listening", "{}",
                     "!listen start task failed: task `start_listening` panicked: the probe "
                     "broke"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(DispatcherTest, UnregisteredStateRejectsNamingItsField) {
  FakeApp bare;
  // `bare` has no managed state, so each error must name the missing field and the command.
  const std::string capture = text_of(invoke(bare, "status").answer.get());
  EXPECT_NE(capture.find("`capture`"), std::string::npos) << capture;
  EXPECT_NE(capture.find("status"), std::string::npos) << capture;
  const std::string engine = text_of(invoke(bare, "engine_binary_present").answer.get());
  EXPECT_NE(engine.find("`engine`"), std::string::npos) << engine;
  EXPECT_NE(engine.find("engine_binary_present"), std::string::npos) << engine;
  // The state is gathered before the page argument.
  const std::string ptt = text_of(invoke(bare, "ptt_set", "{}").answer.get());
  EXPECT_NE(ptt.find("`capture`"), std::string::npos) << ptt;
  EXPECT_NE(ptt.find("ptt_set"), std::string::npos) << ptt;
  // No argument error appears, even though `active` is missing.
  EXPECT_EQ(ptt.find("missing required key"), std::string::npos) << ptt;
  EXPECT_EQ(text_of(invoke(bare, "get_app_version").answer.get()), R"("0.2.9")")
      << "the version does not depend on managed state";
}

TEST_F(DispatcherTest, ARuntimeTaskAnswersLaterWhileOtherCallsAnswerAtOnce) {
  register_state();
  write(server_dir_.path() / "whisper-server");
  write(home_.path() / "com.halvet.lirra" / "models" / "ggml-base.en.bin");
  http_->close();  // the server does not answer its readiness probe yet

  // `start_engine` runs as a runtime task and stays unanswered while its probe is held at the
  // gate.
  const Call start = invoke(app_, "start_engine", R"({"modelId":"base.en"})");
  EXPECT_TRUE(start.handled);
  ASSERT_TRUE(http_->wait_for_requests(1));
  EXPECT_FALSE(start.answered());
  // `status` answers at once while the start is pending, and already shows the engine running with
  // its model.
  EXPECT_EQ(text_of(now("status")),
            R"({"armed":false,"recording":false,"busy":false,"engineRunning":true,)"
            R"("modelId":"base.en"})");

  http_->open();
  ASSERT_TRUE(start.answered_within(30s));
  EXPECT_EQ(text_of(start.answer.get()), "null");

  // Read with `answered_within`, so the test does not require this argument error to arrive before
  // `invoke` returns.
  const Call missing = invoke(app_, "start_engine", R"({"model":"base.en"})");
  ASSERT_TRUE(missing.answered_within(30s));
  EXPECT_EQ(text_of(missing.answer.get()),
            "!invalid args `modelId` for command `start_engine`: command start_engine missing "
            "required key modelId");
}

TEST_F(DispatcherTest, SetHotkeyLeavesExactlyTheNewShortcutOrNone) {
  register_state();
  app_.shortcuts = {"F4"};
  // The old F4 shortcut is replaced, not kept alongside the new one.
  EXPECT_EQ(text_of(now("set_hotkey", R"({"accelerator":"F5"})")), "null");
  EXPECT_EQ(app_.shortcuts, std::vector<std::string>{"F5"});

  // An accelerator that does not parse still clears the registered shortcuts.
  EXPECT_EQ(text_of(now("set_hotkey", R"({"accelerator":"Ctrl+Banana"})")),
            "!Invalid hotkey: Ctrl+Banana");
  EXPECT_TRUE(app_.shortcuts.empty()) << "the previous shortcut is gone too";

  app_.shortcuts = {"F5"};
  // A registration failure reported by the shell also leaves no shortcut.
  app_.shortcut_error = "the combination is held by another program";
  EXPECT_EQ(text_of(now("set_hotkey", R"({"accelerator":"Alt+Space"})")),
            "!Couldn't register hotkey: the combination is held by another program");
  EXPECT_TRUE(app_.shortcuts.empty());

  app_.shortcuts = {"F5"};
  // A JSON type error is rejected before any shortcut is touched.
  EXPECT_EQ(text_of(now("set_hotkey", R"({"accelerator":4})")),
            "!invalid args `accelerator` for command `set_hotkey`: invalid type: integer `4`, "
            "expected a string");
  EXPECT_EQ(app_.shortcuts, std::vector<std::string>{"F5"})
      << "an argument error unregisters nothing";
}

TEST_F(DispatcherTest, SetHotkeyTellsTheActivityListOnceWhatTheDesktopLimits) {
  register_state();
  // Session notes go to the log event on the first call, even though that registration fails, and
  // are not repeated on the later success.
  app_.session_notes = {"the hotkey works only while an X11 window has the focus"};
  app_.shortcut_error = "the desktop refused it";
  EXPECT_EQ(text_of(now("set_hotkey", R"({"accelerator":"F4"})")),
            "!Couldn't register hotkey: the desktop refused it");
  app_.shortcut_error.clear();
  EXPECT_EQ(text_of(now("set_hotkey", R"({"accelerator":"F4"})")), "null");
  EXPECT_EQ(
      app_.payloads("lirra://log"),
      std::vector<std::string>{R"("the hotkey works only while an X11 window has the focus")"})
      << "told with the failed registration, and not again";
}

TEST_F(DispatcherTest, ShowDashboardBringsItForwardAndTellsThePage) {
  register_state();
  const auto dashboard = app_.add_window("main");
  dashboard->minimized = true;
  // The window is unminimized, shown and focused in that order, and the page is told through the
  // open-dashboard event with a null payload.
  EXPECT_EQ(text_of(now("show_dashboard")), "null");
  EXPECT_FALSE(dashboard->minimized.load());
  EXPECT_TRUE(dashboard->visible.load());
  EXPECT_EQ(app_.window_calls(),
            (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  EXPECT_EQ(app_.events(),
            (std::vector<shell::EmittedEvent>{{commands::kOpenDashboardEvent, "null"}}));
}

TEST(RuntimeTest, ABlockedTaskDoesNotHoldUpTheNext) {
  Runtime runtime;
  std::promise<void> second_ran;
  std::promise<void> release_first;
  auto released = release_first.get_future().share();
  // The first task blocks until released; the second must still run meanwhile, so one blocked task
  // does not stop the others.
  ASSERT_TRUE(runtime.spawn([released] { released.wait(); }));
  ASSERT_TRUE(runtime.spawn([&] { second_ran.set_value(); }));
  EXPECT_EQ(second_ran.get_future().wait_for(30s), std::future_status::ready);
  // The first task is released before shutdown so it can end.
  release_first.set_value();
  runtime.shutdown();
  // After shutdown, `spawn` refuses work and reports it with false.
  EXPECT_FALSE(runtime.spawn([] {})) << "no tasks after shutdown";
}

TEST(RuntimeTest, AThrowIsDescribedByItsTaskAndWhatItSaid) {
  // The text joins the task name and the exception's `what()`. A thrown value that is not a
  // `std::exception`, such as 42, leaves only the task name.
  EXPECT_EQ(panicked("start_engine",
                     std::make_exception_ptr(std::runtime_error("model file is corrupt"))),
            "task `start_engine` panicked: model file is corrupt");
  EXPECT_EQ(panicked("start_listening", std::make_exception_ptr(42)),
            "task `start_listening` panicked");
}

}  // namespace
}  // namespace lirra
