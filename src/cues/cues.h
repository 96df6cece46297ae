#pragma once

// The cue state: what the settings say about cues, and the last activity state reported. A change
// of activity becomes a short sound played on a thread of its own, so that no caller ever waits
// for audio.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "cues/cue_sound.h"
#include "platform/audio_output.h"

namespace lirra {

struct Cues;

namespace cues {

// The handle of a cue thread. Waiting on it returns once the sound has played to its end (or at
// once when it could not be played). Dropping the handle detaches the thread, which then plays on
// by itself; it never ends the program.
class CueThread {
 public:
  explicit CueThread(std::thread thread) : thread_(std::move(thread)) {}
  CueThread(CueThread&&) noexcept = default;
  CueThread& operator=(CueThread&& other) noexcept {
    if (this != &other) {
      release();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  CueThread(const CueThread&) = delete;
  CueThread& operator=(const CueThread&) = delete;
  ~CueThread() { release(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void release() {
    if (thread_.joinable()) thread_.detach();
  }

  std::thread thread_;
};

// Everything a cue thread works with: its own copy of the device name, a view of constant bytes
// and a copied volume, plus the audio output port it opens the device through.
struct CueRequest {
  std::shared_ptr<platform::AudioOutput> output;
  std::optional<std::string> device;  // none = the system's default output
  std::span<const std::uint8_t> sound;
  float volume = 1.0f;
};

// The start or the stop sound of a pair.
std::span<const std::uint8_t> sound_for(CueSound pair, bool start);

// Starts a cue thread running `play_blocking` and returns its handle at once.
CueThread play(CueRequest request);

// Opens the output, plays the sound to its end and closes the output. Every failure (no device, a
// player that cannot be made, bytes that are not a playable WAV file) ends it quietly at once.
void play_blocking(const CueRequest& request);

// The body of the `test_cue` command: plays the start sound of the chosen pair whatever
// `play_cues` says, and neither reads nor changes `active`. Never waits for the sound.
void test_cue(Cues& cues);

}  // namespace cues

struct Cues {
  explicit Cues(std::shared_ptr<platform::AudioOutput> audio_output = nullptr)
      : output(std::move(audio_output)) {}

  const std::shared_ptr<platform::AudioOutput> output;  // where cue threads open their sound
  std::mutex device_mutex;                              // the cue-device mutex
  std::optional<std::string> device;  // output for cues; none = system default output
  std::atomic<float> volume{1.0f};    // already limited to 0..1
  std::atomic<bool> active{false};    // the last activity state reported
  std::atomic<bool> play_cues{true};
  std::atomic<CueSound> sound{CueSound::Glass};

  std::optional<std::string> device_copy() {
    std::lock_guard lock(device_mutex);
    return device;
  }

  // Records the new activity state and, when it changed and cues are on, starts the start cue
  // (`on`) or the stop cue (not `on`). Returns the cue thread's handle when a sound was started.
  std::optional<cues::CueThread> set_active(bool on);
};

}  // namespace lirra
