#pragma once

// The managed dictation state (`Capture`): the settings in force with the cue fields copied out
// of them, the recording flag, and the running capture while listening is on, with the speech
// server, the cues, the ducking state and the ports they use.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture_loop.h"
#include "audio/config.h"
#include "audio/microphone.h"
#include "audio/segment.h"
#include "audio/shared_state.h"
#include "cues/cues.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "playback/saved_volume.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::audio {

struct ListeningTimings {
  // How long a start waits for the microphone to report that it opened.
  std::chrono::milliseconds microphone_wait{5000};
  SupervisorTimings supervisor;
  CaptureTimings capture;
};

// The running capture while listening is on: the stop flag it shares with its two threads.
struct ActiveCapture {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread supervisor;
  std::thread capture_loop;
};

class Capture {
 public:
  Capture(shell::App& app_handle, std::shared_ptr<Engine> shared_engine,
          std::shared_ptr<SharedState> shared_state, PhraseSender phrases = {},
          platform::Platform ports = {})
      : app(app_handle),
        engine(std::move(shared_engine)),
        shared(std::move(shared_state)),
        platform(std::move(ports)),
        cues(platform.audio_output),
        phrase_sender_(std::move(phrases)) {}

  // Replaces the settings as a whole and copies the cue fields into `cues`; a changed microphone
  // name moves `device_generation` so the microphone is reopened.
  void apply_config(Config config);

  // Names the model in the settings, in memory only. Copy, change, replace: each step takes the
  // settings lock on its own.
  void select_model(std::string id);

  Status status() const;

  // Opens the microphone and starts cutting phrases, then sets `armed`, applies the cue and
  // ducking rule and publishes the status. Succeeds at once, changing nothing, while listening is
  // on already. The speech server must be running.
  Result<> start_listening(const audio::ListeningTimings& timings);

  // Sets `recording` while listening is on, then applies the cue and ducking rule and publishes
  // the status, also when the flag keeps its value. Does nothing while listening is off.
  void set_recording(bool on);

  // Ends the running capture, if any (joining the supervisor, then the capture loop), clears
  // `armed` and `recording`, applies the cue and ducking rule and publishes the status. The
  // speech server keeps running.
  void stop_listening();

  // Who hears each change of `armed` or `recording`, in the order added (the setup routine adds
  // the cues and the ducking, then the page event and the pill rule). Add them before listening
  // first starts; each is called on the thread of the change.
  using StatusListener = std::function<void(Capture&)>;
  void add_status_listener(StatusListener listener) {
    status_listeners_.push_back(std::move(listener));
  }

  // A copy of the sender of finished phrases, for a capture loop that is starting.
  PhraseSender phrase_sender() const {
    std::lock_guard lock(phrase_sender_mutex_);
    return phrase_sender_;
  }

  shell::App& app;
  const std::shared_ptr<Engine> engine;
  const std::shared_ptr<SharedState> shared;
  const platform::Platform platform;
  const std::shared_ptr<DuckingState> ducking = std::make_shared<DuckingState>();
  Cues cues;

 private:
  Result<ActiveCapture> open_capture(const audio::ListeningTimings& timings);
  void publish_status();

  // The running-slot mutex, then the phrase-sender mutex: never the other way round.
  std::mutex running_mutex_;
  std::optional<ActiveCapture> running_;
  mutable std::mutex phrase_sender_mutex_;
  PhraseSender phrase_sender_;
  std::vector<StatusListener> status_listeners_;
};

}  // namespace lirra::audio
