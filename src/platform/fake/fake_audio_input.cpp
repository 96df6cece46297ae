/*
 * Implements the test input device and audio input. Each built stream owns a private job thread,
 * and the device drives whichever stream most recently began playing by posting callback jobs to
 * that thread and waiting for them. A Streams record, shared between a device and all its streams,
 * holds the playing list, the built and alive counters and the buffer length log under one mutex.
 * Its condition variable is woken on each play and each drop. The device's own mutex guards only
 * the scripted configuration and failure texts, which a stream copies when it is built.
 */
#include "platform/fake/fake_audio_input.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace lirra::platform {
namespace {

// Runs jobs in order on a thread of its own. Destruction joins the thread; jobs that have not run
// by then report false.
class CallbackThread {
 public:
  CallbackThread() : thread_([this] { run(); }) {}
  ~CallbackThread() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so that `run` cannot miss it between checking its predicate and
      // starting to wait.
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // This runs after the join, so nothing else touches `jobs_`; each job still queued gets false
    // instead of a broken promise.
    for (auto& job : jobs_) job.done.set_value(false);
  }
  CallbackThread(const CallbackThread&) = delete;
  CallbackThread& operator=(const CallbackThread&) = delete;

  std::future<bool> post(std::function<void()> work) {
    Job job{std::move(work), {}};
    // The future is taken before the job is moved into the queue; the caller blocks on it.
    auto done = job.done.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
    return done;
  }

 private:
  struct Job {
    std::function<void()> work;
    std::promise<bool> done;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Stopping wins over queued jobs; they are left for the destructor to answer false.
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs without the lock, so `post` from the test thread is not blocked while a
      // callback runs.
      job.work();
      job.done.set_value(true);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts once the rest is set up
};

}  // namespace

// Shared by a device and every stream built on it, so a stream may outlive its device; `playing`
// lists streams in the order they started.
struct FakeInputDevice::Streams {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FakeInputStream*> playing;
  int built = 0;
  int alive = 0;
  std::vector<std::chrono::microseconds> buffer_lengths;
};

class FakeInputStream : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeInputDevice::Streams> streams, DataCallback data,
                  ErrorCallback error, std::string play_error)
      : streams_(std::move(streams)),
        data_(std::move(data)),
        error_(std::move(error)),
        play_error_(std::move(play_error)) {}

  ~FakeInputStream() override {
    std::lock_guard lock(streams_->mutex);
    // Erases every entry for this stream, including duplicates from repeated `play` calls, so no
    // new push can pick it before its callback thread is joined.
    std::erase(streams_->playing, this);
    --streams_->alive;
    streams_->changed.notify_all();
    // `callbacks_` goes first of the members: no callback runs once the stream is gone.
  }

  Result<> play() override {
    // The failure text was copied when the stream was built, so `fail_play` affects only streams
    // built after it.
    if (!play_error_.empty()) return fail(play_error_);
    std::lock_guard lock(streams_->mutex);
    streams_->playing.push_back(this);
    streams_->changed.notify_all();
    return {};
  }

  Result<> set_buffer_length(std::chrono::microseconds length) override {
    std::lock_guard lock(streams_->mutex);
    // Only logged for `buffer_lengths`; nothing the fake delivers depends on it.
    streams_->buffer_lengths.push_back(length);
    return {};
  }

  const DataCallback& data() const { return data_; }
  const ErrorCallback& error() const { return error_; }
  std::future<bool> post(std::function<void()> work) { return callbacks_.post(std::move(work)); }

 private:
  const std::shared_ptr<FakeInputDevice::Streams> streams_;
  const DataCallback data_;
  const ErrorCallback error_;
  const std::string play_error_;
  CallbackThread callbacks_;
};

FakeInputDevice::FakeInputDevice(std::string name, InputConfig config, bool name_readable)
    : name_(std::move(name)),
      name_readable_(name_readable),
      config_(config),
      streams_(std::make_shared<Streams>()) {}

FakeInputDevice::~FakeInputDevice() = default;

Result<std::string> FakeInputDevice::name() const {
  if (!name_readable_) return fail("the device name cannot be read");
  return name_;
}

Result<InputConfig> FakeInputDevice::default_input_config() {
  std::lock_guard lock(mutex_);
  if (!config_error_.empty()) return fail(config_error_);
  return config_;
}

Result<std::unique_ptr<InputStream>> FakeInputDevice::build_input_stream(const InputConfig& config,
                                                                         DataCallback data,
                                                                         ErrorCallback error) {
  std::string play_error;
  {
    std::lock_guard lock(mutex_);
    // A build failure returns before the counters change, and so does a missing callback below.
    if (!build_error_.empty()) return fail(build_error_);
    play_error = play_error_;
  }
  // Only F32, I16 and U16 have callbacks, so a config of, for example, I32 always fails here.
  if (!callback_takes(config.format, data)) {
    return fail("no data callback for " + std::string(short_name(config.format)));
  }
  {
    std::lock_guard lock(streams_->mutex);
    // A stream counts as built and alive from here, even if it never plays; its destructor
    // decrements `alive`.
    ++streams_->built;
    ++streams_->alive;
  }
  return std::unique_ptr<InputStream>(std::make_unique<FakeInputStream>(
      streams_, std::move(data), std::move(error), std::move(play_error)));
}

void FakeInputDevice::set_config(InputConfig config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

void FakeInputDevice::fail_config(std::string error) {
  std::lock_guard lock(mutex_);
  config_error_ = std::move(error);
}

void FakeInputDevice::fail_build(std::string error) {
  std::lock_guard lock(mutex_);
  build_error_ = std::move(error);
}

void FakeInputDevice::fail_play(std::string error) {
  std::lock_guard lock(mutex_);
  play_error_ = std::move(error);
}

bool FakeInputDevice::wait_until_playing(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(streams_->mutex);
  return streams_->changed.wait_for(lock, timeout, [&] { return !streams_->playing.empty(); });
}

bool FakeInputDevice::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(streams_->mutex);
  return streams_->changed.wait_for(lock, timeout, [&] { return streams_->playing.empty(); });
}

bool FakeInputDevice::playing() const {
  std::lock_guard lock(streams_->mutex);
  return !streams_->playing.empty();
}

int FakeInputDevice::streams_built() const {
  std::lock_guard lock(streams_->mutex);
  return streams_->built;
}

int FakeInputDevice::streams_alive() const {
  std::lock_guard lock(streams_->mutex);
  return streams_->alive;
}

std::vector<std::chrono::microseconds> FakeInputDevice::buffer_lengths() const {
  std::lock_guard lock(streams_->mutex);
  return streams_->buffer_lengths;
}

template <class Sample>
bool FakeInputDevice::push_samples(std::vector<Sample> buffer) {
  using Callback = std::function<void(std::span<const Sample>)>;
  std::future<bool> done;
  {
    // Held while posting, so the stream cannot be dropped before the job is queued; its thread
    // then runs the job or reports it dropped.
    std::lock_guard lock(streams_->mutex);
    if (streams_->playing.empty()) return false;
    // Only the most recently started stream still playing receives the buffer.
    const auto* callback = std::get_if<Callback>(&streams_->playing.back()->data());
    if (callback == nullptr) return false;
    // The job keeps a pointer into the stream's `data_`, which stays valid because the callback
    // thread is joined before that member is destroyed.
    done = streams_->playing.back()->post(
        [callback, samples = std::move(buffer)] { (*callback)(samples); });
  }
  // Waits outside the lock, so a callback that queries this device does not deadlock; false means
  // the stream was dropped before the job ran.
  return done.get();
}

bool FakeInputDevice::push(std::vector<float> buffer) { return push_samples(std::move(buffer)); }
bool FakeInputDevice::push(std::vector<std::int16_t> buffer) {
  return push_samples(std::move(buffer));
}
bool FakeInputDevice::push(std::vector<std::uint16_t> buffer) {
  return push_samples(std::move(buffer));
}

bool FakeInputDevice::fire_error(const std::string& error, int times) {
  std::future<bool> done;
  {
    std::lock_guard lock(streams_->mutex);
    if (streams_->playing.empty()) return false;
    const ErrorCallback* callback = &streams_->playing.back()->error();
    // The message and count are copied into the job; a `times` of zero or less calls nothing but
    // still returns true once the job has run.
    done = streams_->playing.back()->post([callback, error, times] {
      for (int call = 0; call < times; ++call) (*callback)(error);
    });
  }
  return done.get();
}

Result<std::vector<std::shared_ptr<InputDevice>>> FakeAudioInput::input_devices() {
  std::lock_guard lock(mutex_);
  // Counted even when the listing is scripted to fail.
  ++listings_;
  changed_.notify_all();
  if (!listing_error_.empty()) return fail(listing_error_);
  return std::vector<std::shared_ptr<InputDevice>>(devices_.begin(), devices_.end());
}

std::shared_ptr<InputDevice> FakeAudioInput::default_input_device() {
  std::lock_guard lock(mutex_);
  ++default_lookups_;
  changed_.notify_all();
  return default_;
}

void FakeAudioInput::set_devices(std::vector<std::shared_ptr<FakeInputDevice>> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeAudioInput::set_default(std::shared_ptr<FakeInputDevice> device) {
  std::lock_guard lock(mutex_);
  default_ = std::move(device);
}

void FakeAudioInput::fail_listing(std::string error) {
  std::lock_guard lock(mutex_);
  listing_error_ = std::move(error);
}

int FakeAudioInput::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

int FakeAudioInput::default_lookups() const {
  std::lock_guard lock(mutex_);
  return default_lookups_;
}

bool FakeAudioInput::wait_for_default_lookups(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts every lookup since creation, so a test waiting for one more lookup passes
  // `default_lookups()` plus one.
  return changed_.wait_for(lock, timeout, [&] { return default_lookups_ >= count; });
}

}  // namespace lirra::platform
