#pragma once

// A private PulseAudio server for one test process: a null sink is the speaker, a pipe source is
// the microphone, and the test feeds the microphone by writing samples into the pipe.
//
//   lirra::testing::PulseServer server;             // started and ready; throws when it can't
//   server.feed(lirra::testing::speak("hello"));    // the microphone hears it, in real time
//   server.sink_volumes();                          // what `pactl get-sink-volume spk` says
//   server.unload_mic(); server.load_mic();         // a microphone outage and its end
//
// Link `lirra_pulse_server` (tests/CMakeLists.txt) to use it.
//
// While a `PulseServer` lives, libpulse in this process and every child process (pactl, parec)
// connect to it: PULSE_SERVER, PULSE_RUNTIME_PATH, PULSE_COOKIE and XDG_RUNTIME_DIR point into
// its own 0700 folder, which is also the server's HOME; `stop` (or the destructor) puts them back.
// Declare it before the adapter objects (as a fixture member, say), so that they are gone before
// the server; they connect on first use and connect again after a lost connection. It also
// ignores SIGPIPE for the whole process, so that feeding a source that was just unloaded fails a
// write instead of ending the test. Running as root works (the server only warns).
//
// The devices, named as the server knows them and described as people see them:
//   sink "spk" (kSinkDescription), its monitor "spk.monitor" (kMonitorDescription), and the source
//   "mic" (kMicDescription): mono signed 16-bit little-endian at 16 kHz, read from `fifo()`.
// Null sinks are loaded without rewinds, so that a drained stream ends right after its last sample
// instead of 2 s later.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace lirra::testing {

inline constexpr const char* kSink = "spk";
inline constexpr const char* kSinkDescription = "Test Speaker";
inline constexpr const char* kMonitor = "spk.monitor";
inline constexpr const char* kMonitorDescription = "Monitor of Test Speaker";
inline constexpr const char* kMic = "mic";
inline constexpr const char* kMicDescription = "Test Microphone";
inline constexpr std::uint32_t kMicRate = 16000;

// `text` spoken by espeak-ng, converted by sox to 16 kHz mono signed 16-bit samples.
std::vector<std::int16_t> speak(const std::string& text);

// A linear volume as PulseAudio's raw per-channel value (`sink_volumes`), as ducking sets it.
inline std::uint32_t raw_volume(double scalar) {
  return static_cast<std::uint32_t>(scalar * 65536 + 0.5);
}

// The largest absolute sample.
inline int peak_of(const std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (const auto sample : samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  return peak;
}

class PulseServer {
 public:
  // Starts the server and waits (up to 15 s) until the sink and the microphone are up.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Ends feeding and the server (SIGTERM, SIGKILL after 5 s) and restores the environment.
  // Streams of this process then fail as on a lost connection. Safe to call twice.
  void stop();

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path fifo() const { return dir_.path() / "mic.fifo"; }

  // Queues samples for the microphone. A writer thread writes them into the pipe in 10 ms blocks
  // at the pace of real time, or as fast as the pipe takes them when `real_time` is false. What
  // cannot be written (the source is unloaded) is dropped.
  void feed(std::vector<std::int16_t> samples, bool real_time = true);
  // Waits until everything queued has been written; false on time-out.
  bool wait_until_fed(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // pactl against this server.
  CommandResult pactl(const std::vector<std::string>& args) const;
  // The same, throwing std::runtime_error when pactl fails; returns its output.
  std::string pactl_ok(const std::vector<std::string>& args) const;

  // A sound server that hangs: it stops answering anyone (SIGSTOP) until `resume` (SIGCONT).
  void pause() const;
  void resume() const;

  // A microphone outage: unloads the pipe source (streams on it fail), and loads it again.
  void unload_mic();
  void load_mic();
  // Another null sink (its monitor is `name` + ".monitor"); returns its module index.
  std::string add_sink(const std::string& name, const std::string& description);
  void unload_module(const std::string& index);
  void set_default_sink(const std::string& name);

  // The raw per-channel volumes (PA_VOLUME_NORM is 65536) and the mute state of a sink, as
  // `pactl get-sink-volume` and `pactl get-sink-mute` report them.
  std::vector<std::uint32_t> sink_volumes(const std::string& sink = kSink) const;
  bool sink_muted(const std::string& sink = kSink) const;
  // Waits until some client records from `source`; false on time-out.
  bool wait_for_recording_client(const std::string& source, std::chrono::milliseconds timeout =
                                                                std::chrono::seconds(10)) const;

 private:
  struct Block {
    std::vector<std::int16_t> samples;
    bool real_time = true;
  };

  void start_server();
  void wait_until_ready();
  void write_blocks();
  void write_block(const Block& block, int& fd);

  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::optional<ChildProcess> server_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

// Records a source with parec (16 kHz mono signed 16-bit) from construction until `stop`, e.g.
// "spk.monitor" to hear what was played on the speaker.
class Recording {
 public:
  // Returns once parec is recording (throws std::runtime_error when it is not within 10 s).
  Recording(const PulseServer& server, const std::string& source);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  std::vector<std::int16_t> stop();

 private:
  std::filesystem::path file_;
  std::optional<ChildProcess> parec_;
};

}  // namespace lirra::testing
