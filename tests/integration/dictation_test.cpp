// One push-to-talk phrase through the whole dictation path: the real microphone of a private
// PulseAudio server, the capture loop, the transcription worker, and the test speech server
// started as the real child process.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "audio/controller.h"
#include "audio/status_event.h"
#include "audio/worker.h"
#include "lib/overlay.h"
#include "lib/status_listeners.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_keyboard.h"
#include "platform/linux/adapters.h"
#include "pulse_server.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"
#include "util/json.h"

namespace lirra {
namespace {

using namespace std::chrono_literals;
using audio::ShortcutState;
using testing::ScopedEnv;

TEST(Dictation, APushToTalkPhraseFromTheMicrophoneBecomesText) {
  testing::PulseServer pulse;
  testing::TempDir home;
  testing::TempDir requests;
  testing::ServerFolder folder;
  ScopedEnv text("TEST_SPEECH_SERVER_TEXT", " testing one two three\n");
  ScopedEnv record("TEST_SPEECH_SERVER_RECORD_DIR", requests.path().string());

  // The worker ends when the last phrase sender is gone, that is with the Capture that the app
  // holds: the app goes first, then the worker is joined.
  auto app_holder = std::make_unique<shell::FakeApp>();
  shell::FakeApp& app = *app_holder;
  app.set_data_dir(home.path() / "com.halvet.lirra");
  std::filesystem::create_directories(home.path() / "com.halvet.lirra" / "models");
  std::ofstream(home.path() / "com.halvet.lirra" / "models" / "ggml-base.en.bin") << "model";

  platform::Platform ports;
  ports.processes = platform::linux_adapters::make_process_launcher();
  ports.http = platform::linux_adapters::make_http_client();
  ports.audio_input = platform::linux_adapters::make_audio_input();
  ports.audio_output = platform::linux_adapters::make_audio_output();
  ports.endpoint_volume = platform::linux_adapters::make_endpoint_volume();
  auto clipboard = std::make_shared<platform::FakeClipboard>();
  auto keyboard = std::make_shared<platform::FakeKeyboardFactory>();

  auto engine =
      std::make_shared<Engine>(app, folder.dir.path(), EnginePorts{ports.processes, ports.http});
  auto shared = std::make_shared<audio::SharedState>();
  auto [phrase_sender, phrase_receiver] = make_channel<audio::Segment>();
  std::thread worker(
      audio::transcription_worker, std::move(phrase_receiver), std::ref(app), engine, shared,
      audio::WorkerPorts{ports.http, keyboard, clipboard,
                         [&app](const audio::Status& status) { show_status(app, status); }},
      audio::WorkerTimings{});
  {
    auto capture =
        std::make_shared<audio::Capture>(app, engine, shared, std::move(phrase_sender), ports);
    listen_to_status(*capture);
    app.state().manage(engine);
    app.state().manage(capture);
    audio::Config config = shared->config_snapshot();
    config.mode = audio::Mode::PushToTalk;
    config.output = audio::OutputMode::Clipboard;
    capture->apply_config(config);

    ASSERT_TRUE(audio::start_listening(app));
    audio::on_global_shortcut(app, "F4", ShortcutState::Pressed);
    const auto speech = testing::speak("testing one two three");
    pulse.feed(speech);
    ASSERT_TRUE(pulse.wait_until_fed());
    std::this_thread::sleep_for(100ms);  // the last blocks on their way through the server
    std::thread([&] { audio::on_global_shortcut(app, "F4", ShortcutState::Released); }).join();
    pulse.feed(std::vector<std::int16_t>(1600, 0));  // the chunk that hands the phrase over

    ASSERT_TRUE(app.wait_for_events(audio::kTranscriptEvent, 1));
    EXPECT_EQ(app.payloads(audio::kTranscriptEvent),
              std::vector<std::string>{"\"testing one two three\""});
    // Delivery follows the transcript event; the status with busy off follows the delivery.
    ASSERT_TRUE(app.wait_for_events(audio::kStatusEvent, 5));
    EXPECT_EQ(Json::parse(app.payloads(audio::kStatusEvent).back())["busy"], false);
    EXPECT_EQ(clipboard->text(), "testing one two three");

    // What the server received is the phrase as a 16 kHz WAV file: about as long as the speech.
    std::string body;
    for (const auto& entry : std::filesystem::directory_iterator(requests.path())) {
      const auto content = testing::read_file(entry.path());
      if (content.find("filename=\"audio.wav\"") != std::string::npos) body = content;
    }
    ASSERT_FALSE(body.empty());
    const auto wav = body.find("RIFF");
    ASSERT_NE(wav, std::string::npos);
    std::uint32_t data_size = 0;
    std::memcpy(&data_size, body.data() + wav + 40, 4);
    const double seconds = data_size / 2 / 16000.0;
    const double spoken = static_cast<double>(speech.size()) / 16000.0;
    EXPECT_GT(seconds, spoken * 0.8);
    EXPECT_LT(seconds, spoken + 1.0);

    capture->stop_listening();
    shutdown_engine(*engine);
  }
  app_holder.reset();
  worker.join();
}

}  // namespace
}  // namespace lirra
