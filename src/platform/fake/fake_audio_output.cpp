/*
 * Implements the test audio output on one State record that the output shares with every device,
 * stream and player it creates, so any of them may outlive the others. Opening a device records
 * its label and counts the open stream until that stream is destroyed. A player records each
 * appended sound as a FakePlay and extends its own end time by the sound's scaled length.
 * `sleep_until_end` waits for that end time, or for a hold to be released, then marks the player's
 * plays finished. One mutex and one condition variable in State serve every waiter.
 */
#include "platform/fake/fake_audio_output.h"

#include <algorithm>

namespace lirra::platform {

struct FakeAudioOutput::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<FakeOutputDeviceSpec> devices;
  std::optional<std::size_t> default_index;
  bool enumeration_fails = false;
  double time_scale = 1.0;
  bool held = false;
  std::function<void(const FakePlay&)> on_queue;

  std::vector<FakePlay> plays;
  std::vector<std::string> opened;
  std::size_t open_streams = 0;
};

namespace {

using State = FakeAudioOutput::State;
using Clock = FakeAudioOutput::Clock;

// Frames are samples divided by channels, with zero channels taken as one. For example, 88200
// samples in 2 channels at 44100 Hz give 44100 frames: 1 s at scale 1 and 10 ms at scale 0.01.
Clock::duration length_of(const DecodedSound& sound, double scale) {
  const std::size_t frames = sound.samples.size() / std::max<std::uint16_t>(sound.channels, 1);
  const double seconds = static_cast<double>(frames) / sound.sample_rate * scale;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

class FakePlayer : public Player {
 public:
  FakePlayer(std::shared_ptr<State> state, std::string device)
      : state_(std::move(state)), device_(std::move(device)) {}

  void set_volume(float volume) override { volume_ = volume; }

  Result<> append(const DecodedSound& sound) override {
    FakePlay play{device_, volume_, sound, false};
    // The hook is copied under the lock and called without it, so it may call back into the fake
    // without deadlocking; while it runs, its play is not yet in `plays()`.
    std::function<void(const FakePlay&)> hook;
    {
      std::lock_guard lock(state_->mutex);
      hook = state_->on_queue;
    }
    if (hook) hook(play);
    std::lock_guard lock(state_->mutex);
    // Sounds queue back to back. With `end_` already past, a 1 s sound ends at now + 1 s, and a
    // 0.5 s sound appended right after it ends at now + 1.5 s.
    end_ = std::max(end_, Clock::now()) + length_of(sound, state_->time_scale);
    // `plays` is only appended to, so this index stays valid for `sleep_until_end`.
    indices_.push_back(state_->plays.size());
    state_->plays.push_back(std::move(play));
    state_->changed.notify_all();
    return {};
  }

  void sleep_until_end() override {
    std::unique_lock lock(state_->mutex);
    // While held, waits without a deadline until `release_plays` notifies; after the release, any
    // time left until `end_` is still waited.
    while (state_->held || Clock::now() < end_) {
      if (state_->held) {
        state_->changed.wait(lock);
      } else {
        state_->changed.wait_until(lock, end_);
      }
    }
    // Marks every play this player has queued, earlier ones included, and wakes `wait_until_idle`.
    for (std::size_t index : indices_) state_->plays[index].finished = true;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
  std::string device_;
  std::optional<float> volume_;
  Clock::time_point end_{};
  std::vector<std::size_t> indices_;
};

class FakeStream : public OutputStream {
 public:
  FakeStream(std::shared_ptr<State> state, FakeOutputDeviceSpec device_spec)
      : state_(std::move(state)), spec_(std::move(device_spec)) {}
  ~FakeStream() override {
    std::lock_guard lock(state_->mutex);
    // Pairs with the increment in `FakeDevice::open`, so `open_streams` counts streams not yet
    // destroyed.
    --state_->open_streams;
    state_->changed.notify_all();
  }

  Result<std::unique_ptr<Player>> create_player() override {
    if (spec_.player_fails) return fail("no player on " + spec_.label);
    return std::unique_ptr<Player>(std::make_unique<FakePlayer>(state_, spec_.label));
  }

 private:
  std::shared_ptr<State> state_;
  FakeOutputDeviceSpec spec_;
};

class FakeDevice : public OutputDevice {
 public:
  FakeDevice(std::shared_ptr<State> state, FakeOutputDeviceSpec device_spec)
      : state_(std::move(state)), spec_(std::move(device_spec)) {}

  Result<std::string> name() const override {
    if (!spec_.name) return fail("the name of " + spec_.label + " cannot be read");
    return *spec_.name;
  }

  Result<std::unique_ptr<OutputStream>> open() override {
    // A failed open neither counts a stream nor appears in `opened`.
    if (!spec_.opens) return fail(spec_.label + " does not open");
    {
      std::lock_guard lock(state_->mutex);
      ++state_->open_streams;
      state_->opened.push_back(spec_.label);
      state_->changed.notify_all();
    }
    return std::unique_ptr<OutputStream>(std::make_unique<FakeStream>(state_, spec_));
  }

 private:
  std::shared_ptr<State> state_;
  FakeOutputDeviceSpec spec_;
};

}  // namespace

FakeAudioOutput::FakeAudioOutput() : state_(std::make_shared<State>()) {}

FakeAudioOutput::~FakeAudioOutput() = default;

void FakeAudioOutput::set_devices(std::vector<FakeOutputDeviceSpec> devices,
                                  std::optional<std::size_t> default_index) {
  std::lock_guard lock(state_->mutex);
  state_->devices = std::move(devices);
  state_->default_index = default_index;
}

void FakeAudioOutput::set_enumeration_fails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->enumeration_fails = fails;
}

void FakeAudioOutput::set_time_scale(double scale) {
  std::lock_guard lock(state_->mutex);
  state_->time_scale = scale;
}

void FakeAudioOutput::hold_plays() {
  std::lock_guard lock(state_->mutex);
  state_->held = true;
  state_->changed.notify_all();
}

void FakeAudioOutput::release_plays() {
  std::lock_guard lock(state_->mutex);
  state_->held = false;
  state_->changed.notify_all();
}

void FakeAudioOutput::set_on_queue(std::function<void(const FakePlay&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->on_queue = std::move(hook);
}

std::vector<FakePlay> FakeAudioOutput::plays() const {
  std::lock_guard lock(state_->mutex);
  return state_->plays;
}

std::vector<std::string> FakeAudioOutput::opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

std::size_t FakeAudioOutput::open_streams() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_streams;
}

bool FakeAudioOutput::wait_for_plays(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->plays.size() >= count; });
}

bool FakeAudioOutput::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    // A player that never calls `sleep_until_end` leaves its plays unfinished, so in that case
    // this waits until the timeout.
    return state_->open_streams == 0 &&
           std::all_of(state_->plays.begin(), state_->plays.end(),
                       [](const FakePlay& play) { return play.finished; });
  });
}

Result<std::vector<std::shared_ptr<OutputDevice>>> FakeAudioOutput::output_devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->enumeration_fails) return fail("the output devices cannot be listed");
  std::vector<std::shared_ptr<OutputDevice>> devices;
  for (const auto& device_spec : state_->devices) {
    // Each listing makes new device objects holding copies of the specs, so a later `set_devices`
    // does not change devices already handed out.
    devices.push_back(std::make_shared<FakeDevice>(state_, device_spec));
  }
  return devices;
}

std::shared_ptr<OutputDevice> FakeAudioOutput::default_output_device() {
  std::lock_guard lock(state_->mutex);
  // An index past the end of the list is treated like no default and gives null.
  if (!state_->default_index || *state_->default_index >= state_->devices.size()) return nullptr;
  return std::make_shared<FakeDevice>(state_, state_->devices[*state_->default_index]);
}

}  // namespace lirra::platform
