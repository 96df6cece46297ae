// The microphone on PulseAudio: sources are the input devices (monitors of sinks are not
// microphones), and a record stream delivers their buffers on the main loop's thread.

#include <pulse/error.h>

#include <cstring>
#include <utility>

#include "platform/audio_input.h"
#include "platform/linux/adapters.h"
#include "platform/linux/pulse_frames.h"
#include "platform/linux/pulse_loop.h"

namespace lirra::platform::pulse {
namespace {

// About 10 ms per device buffer at first, so that chunks arrive promptly.
constexpr pa_usec_t kFragmentUsec = 10'000;

// Only the fragment is asked for; the server chooses the rest.
pa_buffer_attr record_attr(pa_usec_t fragment, const pa_sample_spec& spec) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment, &spec));
  return attr;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

template <class Sample>
std::vector<Sample> copy_samples(std::span<const std::uint8_t> bytes) {
  std::vector<Sample> samples(bytes.size() / sizeof(Sample));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(Sample));
  return samples;
}

// The stream's own sample format for a configuration. Unsigned 16-bit has no PulseAudio format;
// it is recorded as signed 16-bit and shifted on delivery.
Result<pa_sample_format_t> stream_format(SampleFormat format, const DataCallback& data) {
  if (!callback_takes(format, data)) {
    return fail("the data callback does not take " + std::string(short_name(format)) + " samples");
  }
  return format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
}

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Loop> loop, DataCallback data, ErrorCallback error)
      : loop_(std::move(loop)), data_(std::move(data)), error_(std::move(error)) {}

  ~PulseInputStream() override {
    Loop::Lock lock(*loop_);
    stream_.reset();
  }

  // Connects corked to `source` and waits until the server has set the stream up.
  Result<> connect(const std::string& source, const pa_sample_spec& spec,
                   const pa_channel_map& map) {
    Loop::Lock lock(*loop_);
    auto context = loop_->context(lock);
    if (!context) return fail(context.error());
    stream_.reset(pa_stream_new(context.value(), "Microphone", &spec, &map));
    if (!stream_) return fail(loop_->error_text(lock));
    frames_ = FrameJoiner(pa_frame_size(&spec));
    spec_ = spec;
    pa_stream_set_state_callback(stream_.get(), &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_.get(), &PulseInputStream::on_read, this);

    const pa_buffer_attr attr = record_attr(kFragmentUsec, spec);
    // A lost source must fail the stream rather than quietly move it to another device.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_.get(), source.c_str(), &attr, flags) < 0) {
      return fail(loop_->error_text(lock));
    }
    if (auto ready = loop_->wait_until_ready(lock, stream_.get()); !ready) return ready;
    report_errors_ = true;
    return {};
  }

  Result<> play() override {
    Loop::Lock lock(*loop_);
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      return fail("the input stream has failed: " + loop_->error_text(lock));
    }
    int success = 0;
    return loop_->wait_for_success(
        lock, pa_stream_cork(stream_.get(), 0, &store_stream_success, &success), success);
  }

  // The server keeps the recorded audio queued across the change; with PA_STREAM_ADJUST_LATENCY
  // it also sets the source's latency to the new fragment, which is what decides how often the
  // device wakes and delivers.
  Result<> set_buffer_length(std::chrono::microseconds length) override {
    Loop::Lock lock(*loop_);
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      return fail("the input stream has failed: " + loop_->error_text(lock));
    }
    const pa_buffer_attr attr = record_attr(static_cast<pa_usec_t>(length.count()), spec_);
    std::unique_ptr<pa_operation, OperationDeleter> operation(
        pa_stream_set_buffer_attr(stream_.get(), &attr, nullptr, nullptr));
    if (!operation) return fail(loop_->error_text(lock));
    return {};
  }

 private:
  static void on_state(pa_stream* stream, void* self) {
    auto& me = *static_cast<PulseInputStream*>(self);
    me.loop_->signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (me.report_errors_ && me.error_ &&
        (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      me.report_errors_ = false;
      me.error_("the input stream failed: " +
                std::string(pa_strerror(pa_context_errno(pa_stream_get_context(stream)))));
    }
  }

  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto& me = *static_cast<PulseInputStream*>(self);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
      if (data) {
        me.frames_.take({static_cast<const std::uint8_t*>(data), size},
                        [&](std::span<const std::uint8_t> frames) { me.deliver(frames); });
      } else {
        me.frames_.drop_partial();  // a hole in the recording
      }
      pa_stream_drop(stream);
    }
  }

  void deliver(std::span<const std::uint8_t> frames) {
    std::visit(Overloaded{
                   [&](const F32Callback& callback) {
                     if (callback) callback(copy_samples<float>(frames));
                   },
                   [&](const I16Callback& callback) {
                     if (callback) callback(copy_samples<std::int16_t>(frames));
                   },
                   [&](const U16Callback& callback) {
                     if (!callback) return;
                     auto samples = copy_samples<std::uint16_t>(frames);
                     for (auto& sample : samples) sample ^= 0x8000;  // signed to offset binary
                     callback(samples);
                   },
               },
               data_);
  }

  std::shared_ptr<Loop> loop_;
  DataCallback data_;
  ErrorCallback error_;
  StreamPtr stream_;
  FrameJoiner frames_{1};
  pa_sample_spec spec_{};
  bool report_errors_ = false;  // from a successful build until the first failure
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<Loop> loop, DeviceInfo info)
      : loop_(std::move(loop)), info_(std::move(info)) {}

  Result<std::string> name() const override {
    if (info_.description.empty()) return fail("the input device has no description");
    return info_.description;
  }

  Result<InputConfig> default_input_config() override {
    auto info = source_info(*loop_, info_.name);
    if (!info) return fail(info.error());
    if (info.value().is_monitor) return fail(info_.name + " is not a capture device");
    const pa_sample_spec& spec = info.value().spec;
    InputConfig config;
    config.channels = spec.channels;
    config.sample_rate = spec.rate;
    const bool s16 = spec.format == PA_SAMPLE_S16LE || spec.format == PA_SAMPLE_S16BE;
    config.format = s16 ? SampleFormat::I16 : SampleFormat::F32;
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                          DataCallback data,
                                                          ErrorCallback error) override {
    auto format = stream_format(config.format, data);
    if (!format) return fail(format.error());
    auto spec = sample_spec(format.value(), config.sample_rate, config.channels);
    if (!spec) return fail(spec.error());
    auto stream = std::make_unique<PulseInputStream>(loop_, std::move(data), std::move(error));
    auto connected = stream->connect(info_.name, spec.value(), channel_map(spec.value().channels));
    if (!connected) return fail(connected.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  // The source's own layout, so the server records its channels as they are instead of remixing
  // them; libpulse has no default layout beyond six channels, so other counts get numbered ones.
  pa_channel_map channel_map(std::uint8_t channels) const {
    if (info_.channel_map.channels == channels && pa_channel_map_valid(&info_.channel_map)) {
      return info_.channel_map;
    }
    pa_channel_map map{};
    pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_AUX);
    return map;
  }

  std::shared_ptr<Loop> loop_;
  DeviceInfo info_;
};

class PulseAudioInput final : public AudioInput {
 public:
  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    auto sources = list_sources(*loop_);
    if (!sources) return fail(sources.error());
    std::vector<std::shared_ptr<InputDevice>> devices;
    for (auto& source : sources.value()) {
      if (!source.is_monitor) devices.push_back(device(std::move(source)));
    }
    return devices;
  }

  // A monitor is not a microphone, even when the server falls back to one as its default.
  std::shared_ptr<InputDevice> default_input_device() override {
    auto name = default_source_name(*loop_);
    if (!name || name.value().empty()) return nullptr;
    auto info = source_info(*loop_, name.value());
    if (!info || info.value().is_monitor) return nullptr;
    return device(std::move(info.value()));
  }

 private:
  std::shared_ptr<InputDevice> device(DeviceInfo info) {
    return std::make_shared<PulseInputDevice>(loop_, std::move(info));
  }

  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>("Halvet Lirra microphone");
};

}  // namespace
}  // namespace lirra::platform::pulse

namespace lirra::platform::linux_adapters {

std::shared_ptr<AudioInput> make_audio_input() {
  return std::make_shared<pulse::PulseAudioInput>();
}

}  // namespace lirra::platform::linux_adapters
