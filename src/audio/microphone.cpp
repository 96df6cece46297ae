/*
 * Keeps a microphone stream running while listening is on. `stream_supervisor` runs a Supervisor
 * on its own thread. Each round reads the device setting, opens the named or default input and
 * announces it. It then watches the stream until a stream error, a newer device generation, the
 * stop flag or the return of a missing named device ends it, and opens again. Only the first
 * opening reports its sample rate or error on `ready`; later ones only log. The stream's data
 * callbacks turn each buffer into mono float and push it on the chunk channel, and its error
 * callback sets `stream_error` in the shared state.
 */
#include "audio/microphone.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "audio/activity_log.h"
#include "audio/capture_loop.h"
#include "util/fatal.h"

namespace lirra::audio {
namespace {

using Clock = std::chrono::steady_clock;
using platform::InputConfig;
using platform::InputDevice;
using platform::InputStream;
using platform::SampleFormat;

void send_chunk(const ChunkSender& chunks, Chunk chunk) {
  (void)chunks.send(std::move(chunk));  // the capture loop has gone: the chunk is dropped
}

// The settings one attempt works from.
struct Target {
  // The configured device name; without one, the default device is opened.
  std::optional<std::string> name;
  // Read together with the name; when the shared value moves past it, the watch ends and the
  // stream is reopened.
  std::uint32_t generation = 0;
  // A name is configured but not listed, and the default device stands in for it.
  bool fallback = false;
};

// The running stream's pace is settled by the capture loop and the controller while it is
// attached; it is detached before the stream is dropped.
class PacedStream {
 public:
  // Attaches on construction and detaches in the destructor, so the pace sees the stream only for
  // this object's scope.
  PacedStream(ChunkPace& pace, InputStream& stream) : pace_(pace) { pace_.attach(stream); }
  ~PacedStream() { pace_.detach(); }
  PacedStream(const PacedStream&) = delete;
  PacedStream& operator=(const PacedStream&) = delete;

 private:
  ChunkPace& pace_;
};

// A started stream with the device it was opened on; the stream goes before the device.
struct OpenStream {
  // Declared before `stream`: members are destroyed in reverse order, so the stream is dropped
  // first and the device after it.
  std::shared_ptr<InputDevice> device;
  std::string display_name;
  std::uint32_t sample_rate = 0;
  std::unique_ptr<InputStream> stream;
};

class Supervisor {
 public:
  Supervisor(shell::App& app, platform::AudioInput& input, ChunkSender chunks,
             Sender<MicReady> ready, std::shared_ptr<std::atomic<bool>> stop,
             std::shared_ptr<SharedState> shared, SupervisorTimings timings)
      : app_(app),
        input_(input),
        chunks_(std::move(chunks)),
        ready_(std::move(ready)),
        stop_(std::move(stop)),
        shared_(std::move(shared)),
        timings_(timings) {}

  // A failed first opening is sent on `ready` and ends the thread. Failures after a stream has
  // once run are logged once per outage and retried after about a second at the defaults (10 × 100
  // ms).
  void run() {
    for (;;) {
      Target target = read_target();
      auto opened = open(target);
      if (!opened) {
        if (!opened_once_) {
          (void)ready_.send(MicReady(opened.error()));
          return;
        }
        report_outage();
        if (!wait_to_retry()) return;
        continue;
      }
      const bool failed = run_stream(std::move(opened).value(), target);
      // When stop is set the thread ends here, without the disconnection log even if the stream
      // had failed.
      if (stop_->load()) return;
      if (failed) {
        emit_log(app_, "Microphone disconnected — reconnecting…");
        (void)emit_level(app_, 0.0f);
      }
      // A stream has run, so from now on a failed opening counts as an outage to log, and `ready`
      // is never used again.
      outage_reported_ = false;
      opened_once_ = true;
    }
  }

 private:
  Target read_target() {
    Target target;
    std::tie(target.name, target.generation) = shared_->device_setting();
    // Cleared before opening, so an error flagged by the previous stream does not end the new one
    // at once.
    shared_->stream_error.store(false);
    return target;
  }

  Result<OpenStream> open(Target& target) {
    OpenStream open;
    open.device = choose_device(target);
    if (!open.device) return fail("No microphone / input device found.");
    auto name = open.device->name();
    // A device whose name can't be read is announced as "input".
    open.display_name = name ? std::move(name).value() : "input";

    auto config = open.device->default_input_config();
    if (!config) return fail("Couldn't read input config: " + config.error());
    // Empty for any format other than F32, U16 and I16, which ends the opening.
    auto data = data_callback(config.value());
    if (!data) {
      return fail("Unsupported sample format: " + std::string(short_name(config.value().format)));
    }

    auto built =
        open.device->build_input_stream(config.value(), std::move(*data), error_callback());
    if (!built) return fail("Couldn't open microphone: " + built.error());
    open.stream = std::move(built).value();
    if (auto started = open.stream->play(); !started) {
      return fail("Couldn't start microphone: " + started.error());
    }
    open.sample_rate = config.value().sample_rate;
    return open;
  }

  // Sets `fallback` when a configured name is not listed, which makes monitor re-read the list.
  // With no name, the default device is used and fallback stays false.
  std::shared_ptr<InputDevice> choose_device(Target& target) {
    target.fallback = false;
    if (target.name) {
      if (auto named = find_listed(*target.name)) return named;
      target.fallback = true;
    }
    return input_.default_input_device();
  }

  // The first listed device whose name reads as exactly `name`; none when the list is unavailable.
  std::shared_ptr<InputDevice> find_listed(const std::string& name) {
    // Reads the list afresh on each call. A device whose name can't be read never matches.
    auto devices = input_.input_devices();
    if (!devices) return nullptr;
    for (const auto& device : devices.value()) {
      const auto device_name = device->name();
      if (device_name && device_name.value() == name) return device;
    }
    return nullptr;
  }

  std::optional<platform::DataCallback> data_callback(const InputConfig& config) const {
    const std::uint16_t channels = config.channels;
    // Each callback captures its own copy of the sender along with this config's channel count.
    ChunkSender chunks = chunks_;
    switch (config.format) {
      case SampleFormat::F32:
        return platform::F32Callback([chunks, channels](std::span<const float> buffer) {
          on_samples_f32(chunks, channels, buffer);
        });
      case SampleFormat::U16:
        return platform::U16Callback([chunks, channels](std::span<const std::uint16_t> buffer) {
          on_samples_u16(chunks, channels, buffer);
        });
      case SampleFormat::I16:
        return platform::I16Callback([chunks, channels](std::span<const std::int16_t> buffer) {
          on_samples_i16(chunks, channels, buffer);
        });
      default:
        return std::nullopt;
    }
  }

  platform::ErrorCallback error_callback() const {
    // Captures a copy of the shared pointer, so the callback refers to the shared state rather
    // than to the Supervisor.
    return [shared = shared_](const std::string& error) { on_stream_error(*shared, error); };
  }

  // Announces the stream and watches it until it has to end; returns whether it failed. The
  // stream is dropped on return.
  bool run_stream(OpenStream open, const Target& target) {
    // Constructed before announce and destroyed before `open` when the function returns, so the
    // pace never refers to a dropped stream.
    const PacedStream paced(shared_->pace, *open.stream);
    announce(open);
    monitor(target);
    // True only when the error callback fired; a generation change, a relisted device or a stop
    // returns false.
    return shared_->stream_error.load();
  }

  void announce(const OpenStream& open) {
    shared_->sample_rate.store(open.sample_rate);
    // Only the first successful opening answers `ready`; reconnections only log, so `ready`
    // carries at most one message.
    if (!opened_once_) {
      (void)ready_.send(MicReady(open.sample_rate));
    } else {
      emit_log(app_, "Microphone reconnected: " + open.display_name + ".");
    }
  }

  // Returns when the stream has to be reopened or listening is ending.
  void monitor(const Target& target) {
    // Polls every `monitor_interval` (150 ms by default). For a fallback stream the list is
    // re-read every `relist_interval` (2 s by default), and the named device showing up ends the
    // watch so the next round opens it.
    auto listed_at = Clock::now();
    for (;;) {
      if (stop_->load() || shared_->stream_error.load() ||
          shared_->device_generation.load() != target.generation) {
        return;
      }
      if (target.fallback && Clock::now() - listed_at >= timings_.relist_interval) {
        listed_at = Clock::now();
        // `fallback` is only set when a name was configured, so `*target.name` is present here.
        if (find_listed(*target.name)) return;
      }
      std::this_thread::sleep_for(timings_.monitor_interval);
    }
  }

  // Logs and zeroes the level once per outage; run clears the flag after a stream has run.
  void report_outage() {
    if (outage_reported_) return;
    emit_log(app_, "No microphone available — waiting to reconnect…");
    (void)emit_level(app_, 0.0f);
    outage_reported_ = true;
  }

  // False when listening is ending.
  bool wait_to_retry() const {
    // Checks stop before each sleep and once more at the end, so a stop is seen within one
    // `retry_step`.
    for (int step = 0; step < timings_.retry_steps; ++step) {
      if (stop_->load()) return false;
      std::this_thread::sleep_for(timings_.retry_step);
    }
    return !stop_->load();
  }

  shell::App& app_;
  platform::AudioInput& input_;
  const ChunkSender chunks_;  // keeps the channel open between streams
  const Sender<MicReady> ready_;
  const std::shared_ptr<std::atomic<bool>> stop_;
  const std::shared_ptr<SharedState> shared_;
  const SupervisorTimings timings_;
  // Decides between `ready` and the activity log, for both a successful and a failed opening.
  bool opened_once_ = false;
  bool outage_reported_ = false;
};

}  // namespace

void stream_supervisor(shell::App& app, platform::AudioInput& input, ChunkSender chunks,
                       Sender<MicReady> ready, std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<SharedState> shared, SupervisorTimings timings) {
  name_this_thread("microphone");
  // Returns before opening anything when listening has already ended.
  if (stop->load()) return;
  Supervisor(app, input, std::move(chunks), std::move(ready), std::move(stop), std::move(shared),
             timings)
      .run();
}

void on_samples_f32(const ChunkSender& chunks, std::uint16_t channels,
                    std::span<const float> buffer) {
  send_chunk(chunks, downmix(buffer, channels));
}

void on_samples_u16(const ChunkSender& chunks, std::uint16_t channels,
                    std::span<const std::uint16_t> buffer) {
  std::vector<float> converted;
  converted.reserve(buffer.size());
  for (const std::uint16_t sample : buffer) {
    // Maps 0..65535 onto -1 to just under 1, with 32768 as silence. For example, 49152 gives 0.5.
    converted.push_back((static_cast<float>(sample) - 32768.0f) / 32768.0f);
  }
  send_chunk(chunks, downmix(converted, channels));
}

void on_samples_i16(const ChunkSender& chunks, std::uint16_t channels,
                    std::span<const std::int16_t> buffer) {
  std::vector<float> converted;
  converted.reserve(buffer.size());
  for (const std::int16_t sample : buffer) {
    // -32768 gives -1.0, and 32767 gives just under 1.0.
    converted.push_back(static_cast<float>(sample) / 32768.0f);
  }
  send_chunk(chunks, downmix(converted, channels));
}

void on_stream_error(SharedState& shared, const std::string& error) {
  // Only sets the flag. The supervisor's monitor sees it within one monitor interval and drops the
  // stream.
  shared.stream_error.store(true);
  const std::string line = "Halvet Lirra audio stream error: " + error + "\n";
  (void)std::fputs(line.c_str(), stderr);  // a desktop process may have no standard error
}

std::vector<float> downmix(std::span<const float> samples, std::uint16_t channels) {
  if (channels < 2) return {samples.begin(), samples.end()};
  const std::size_t width = channels;
  const float divisor = static_cast<float>(channels);
  std::vector<float> mono;
  // Reserves the rounded-up group count: 5 samples over 2 channels reserve 3.
  mono.reserve((samples.size() + width - 1) / width);
  for (std::size_t start = 0; start < samples.size(); start += width) {
    float sum = 0.0f;
    // For 5 samples a,b,c,d,e over 2 channels, the groups [a,b], [c,d] and [e] give (a+b)/2,
    // (c+d)/2 and e/2.
    for (const float sample : samples.subspan(start, std::min(width, samples.size() - start))) {
      sum += sample;
    }
    mono.push_back(sum / divisor);
  }
  return mono;
}

}  // namespace lirra::audio
