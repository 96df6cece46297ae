// Sounds on PulseAudio: sinks are the output devices, and a player is one playback stream on a
// sink, fed from the main loop's thread as the server asks for data.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/audio_output.h"
#include "platform/linux/adapters.h"
#include "platform/linux/pulse_loop.h"

namespace lirra::platform::pulse {
namespace {

// A short target buffer, so that a sound starts playing soon after it is appended.
constexpr pa_usec_t kTargetLatencyUsec = 50'000;

// The sound's whole frames at `volume`, as bytes for the stream.
std::vector<std::uint8_t> scaled_frames(const DecodedSound& sound, float volume) {
  // Drops a trailing partial frame: 7 samples in 2 channels give 6. `append` rejects a channel
  // count of zero before it calls this, so the division is never by zero.
  const std::size_t count = sound.samples.size() / sound.channels * sound.channels;
  std::vector<std::int16_t> scaled(count);
  for (std::size_t i = 0; i < count; ++i) {
    scaled[i] =
        static_cast<std::int16_t>(std::lround(static_cast<float>(sound.samples[i]) * volume));
  }
  std::vector<std::uint8_t> bytes(count * sizeof(std::int16_t));
  // The stream is opened as native-endian signed 16-bit samples, so copying the scaled samples'
  // bytes as they lie in memory is the format it expects.
  std::memcpy(bytes.data(), scaled.data(), bytes.size());
  return bytes;
}

class PulsePlayer final : public Player {
 public:
  PulsePlayer(std::shared_ptr<Loop> loop, std::string sink)
      : loop_(std::move(loop)), sink_(std::move(sink)) {}

  // The stream is released under the lock, and its deleter detaches `on_write` and `on_state`, so
  // the loop thread never calls back into a destroyed player.
  ~PulsePlayer() override {
    Loop::Lock lock(*loop_);
    stream_.reset();
  }

  void set_volume(float volume) override {
    // NaN becomes full volume and anything else is clamped to [0, 1]. The volume is applied when a
    // sound is appended, so sounds already pending keep the volume they had.
    volume_ = std::isnan(volume) ? 1.0f : std::clamp(volume, 0.0f, 1.0f);
  }

  Result<> append(const DecodedSound& sound) override {
    auto spec = sample_spec(PA_SAMPLE_S16NE, sound.sample_rate, sound.channels);
    if (!spec) return fail(spec.error());
    std::vector<std::uint8_t> bytes = scaled_frames(sound, volume_);
    // A sound with no whole frame returns before any stream is opened.
    if (bytes.empty()) return {};

    Loop::Lock lock(*loop_);
    // The first sound decides the stream's sample spec, and every later sound must match it
    // exactly, since samples are not converted.
    if (!stream_) {
      auto connected = connect(lock, spec.value());
      if (!connected) return connected;
    } else if (!pa_sample_spec_equal(&spec_, &spec.value())) {
      return fail("a player plays sounds of one sample format only");
    }
    if (!ready()) return fail("the output stream has failed: " + loop_->error_text(lock));
    // New bytes go behind anything the server has not taken yet, so sounds play in the order they
    // were appended.
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    write_pending();
    return {};
  }

  void sleep_until_end() override {
    Loop::Lock lock(*loop_);
    if (!stream_) return;
    while (written_ < pending_.size() && ready()) loop_->wait(lock);
    // A failed stream returns at once, with whatever was still pending left unplayed.
    if (!ready()) return;
    // Drain also starts a sound shorter than the stream's start threshold.
    (void)loop_->wait_for(lock, pa_stream_drain(stream_.get(), nullptr, nullptr));
  }

 private:
  Result<> connect(const Loop::Lock& lock, const pa_sample_spec& spec) {
    auto context = loop_->context(lock);
    if (!context) return fail(context.error());
    stream_.reset(pa_stream_new(context.value(), "Sound", &spec, nullptr));
    if (!stream_) return fail(loop_->error_text(lock));
    // Stored before the callbacks are set, because `write_pending` takes the frame size from it.
    spec_ = spec;
    pa_stream_set_state_callback(stream_.get(), &PulsePlayer::on_state, this);
    pa_stream_set_write_callback(stream_.get(), &PulsePlayer::on_write, this);

    pa_buffer_attr attr{};
    // -1 leaves these limits to the server.
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    // For example, 48 kHz stereo 16-bit audio gives 48000 × 0.05 × 4 = 9600 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUsec, &spec));
    // `PA_STREAM_ADJUST_LATENCY` asks the server to size its buffering for the requested
    // `tlength`.
    if (pa_stream_connect_playback(stream_.get(), sink_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY,
                                   nullptr, nullptr) < 0) {
      return fail(loop_->error_text(lock));
    }
    // `on_state` signals the loop, which is what lets this wait notice the stream becoming ready
    // or failing.
    return loop_->wait_until_ready(lock, stream_.get());
  }

  bool ready() const { return pa_stream_get_state(stream_.get()) == PA_STREAM_READY; }

  // With the lock held: hands the server as much of the pending sound as it takes now.
  void write_pending() {
    const std::size_t frame = pa_frame_size(&spec_);
    while (written_ < pending_.size() && ready()) {
      const std::size_t writable = pa_stream_writable_size(stream_.get());
      // `(size_t)-1` is libpulse's error result; either way, writing stops until the next write
      // callback.
      if (writable == 0 || writable == static_cast<std::size_t>(-1)) break;
      // Rounded down to whole frames: with 1001 bytes writable, 2000 pending and 4-byte frames,
      // 1000 bytes are written.
      const std::size_t size = std::min(writable, pending_.size() - written_) / frame * frame;
      if (size == 0) break;
      // With no free callback, libpulse copies the data, so the bytes in `pending_` may be cleared
      // afterwards.
      if (pa_stream_write(stream_.get(), pending_.data() + written_, size, nullptr, 0,
                          PA_SEEK_RELATIVE) < 0) {
        break;
      }
      written_ += size;
    }
    // The buffer is cleared only once everything has been taken; while some bytes remain,
    // `written_` keeps marking how far the server has got.
    if (written_ == pending_.size()) {
      pending_.clear();
      written_ = 0;
    }
  }

  // Wakes `wait_until_ready` and `sleep_until_end` on any state change.
  static void on_state(pa_stream*, void* self) { static_cast<PulsePlayer*>(self)->loop_->signal(); }

  // Runs on the loop thread with the lock held, which is the precondition of `write_pending`; the
  // signal lets `sleep_until_end` check again how much is left.
  static void on_write(pa_stream*, std::size_t, void* self) {
    auto& me = *static_cast<PulsePlayer*>(self);
    me.write_pending();
    me.loop_->signal();
  }

  // Shared, so the connection outlives the output object that created this player.
  std::shared_ptr<Loop> loop_;
  std::string sink_;
  float volume_ = 1.0f;
  StreamPtr stream_;
  pa_sample_spec spec_{};
  std::vector<std::uint8_t> pending_;  // appended bytes the server has not taken yet
  // Offset in `pending_` of the first byte the server has not taken yet.
  std::size_t written_ = 0;
};

class PulseOutputStream final : public OutputStream {
 public:
  PulseOutputStream(std::shared_ptr<Loop> loop, std::string sink)
      : loop_(std::move(loop)), sink_(std::move(sink)) {}

  // Each player gets its own playback stream on the same sink and connection.
  Result<std::unique_ptr<Player>> create_player() override {
    return std::unique_ptr<Player>(std::make_unique<PulsePlayer>(loop_, sink_));
  }

 private:
  std::shared_ptr<Loop> loop_;
  std::string sink_;
};

class PulseOutputDevice final : public OutputDevice {
 public:
  PulseOutputDevice(std::shared_ptr<Loop> loop, DeviceInfo info)
      : loop_(std::move(loop)), info_(std::move(info)) {}

  Result<std::string> name() const override {
    // A sink with no description is reported as a failure instead of an empty name.
    if (info_.description.empty()) return fail("the output device has no description");
    return info_.description;
  }

  // Opens only a sink that is still there, so that a caller can fall back to another.
  Result<std::unique_ptr<OutputStream>> open() override {
    auto info = sink_info(*loop_, info_.name);
    if (!info) return fail(info.error());
    // The stream is given only the sink's name; the sink is looked up again when a player
    // connects.
    return std::unique_ptr<OutputStream>(std::make_unique<PulseOutputStream>(loop_, info_.name));
  }

 private:
  std::shared_ptr<Loop> loop_;
  DeviceInfo info_;
};

class PulseAudioOutput final : public AudioOutput {
 public:
  Result<std::vector<std::shared_ptr<OutputDevice>>> output_devices() override {
    auto sinks = list_sinks(*loop_);
    if (!sinks) return fail(sinks.error());
    std::vector<std::shared_ptr<OutputDevice>> devices;
    // Every sink becomes a device that shares this output's connection.
    for (auto& sink : sinks.value()) devices.push_back(device(std::move(sink)));
    return devices;
  }

  std::shared_ptr<OutputDevice> default_output_device() override {
    auto name = default_sink_name(*loop_);
    // Failures and a server without a default sink both yield null.
    if (!name || name.value().empty()) return nullptr;
    auto info = sink_info(*loop_, name.value());
    if (!info) return nullptr;
    return device(std::move(info.value()));
  }

 private:
  std::shared_ptr<OutputDevice> device(DeviceInfo info) {
    return std::make_shared<PulseOutputDevice>(loop_, std::move(info));
  }

  // One connection per `PulseAudioOutput`, shared by every device, stream and player created from
  // it.
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>("Halvet Lirra sounds");
};

}  // namespace
}  // namespace lirra::platform::pulse

namespace lirra::platform::linux_adapters {

// Each call creates a new output with its own connection to the server.
std::shared_ptr<AudioOutput> make_audio_output() {
  return std::make_shared<pulse::PulseAudioOutput>();
}

}  // namespace lirra::platform::linux_adapters
