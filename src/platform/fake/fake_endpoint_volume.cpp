/*
 * The provider and every endpoint it opens share one State, so test controls and endpoint calls
 * see the same device, failure set and call record under one mutex. Each open and each endpoint
 * call goes through State::enter, which records the call, waits if block_next chose it, and then
 * reports whether its step is set to fail. A test can call block_next, run the code under test on
 * another thread, wait in wait_until_blocked, inspect calls or device, then call release.
 */
#include "platform/fake/fake_endpoint_volume.h"

#include <condition_variable>
#include <optional>
#include <set>

namespace lirra::platform {

using Step = FakeEndpointVolumeProvider::Step;
using Call = FakeEndpointVolumeProvider::Call;
using Device = FakeEndpointVolumeProvider::Device;

struct FakeEndpointVolumeProvider::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Device device;
  std::set<Step> failing;
  std::optional<Step> block_next;
  bool blocked = false;  // a call waits for `release`
  bool released = false;
  std::vector<Call> calls;

  // Records the call, waits when it is the blocked one, and says whether it may go ahead.
  bool enter(std::unique_lock<std::mutex>& lock, Call call) {
    calls.push_back(call);
    changed.notify_all();
    // Only the first matching call blocks, because block_next is cleared here; a later call of the
    // same step passes.
    if (block_next == call.step) {
      block_next.reset();
      blocked = true;
      // Clearing released means a release left over from an earlier block cannot let this call
      // straight through.
      released = false;
      changed.notify_all();
      // The wait gives up the mutex, so the test can read calls or device and call release
      // meanwhile; this call is already in calls.
      changed.wait(lock, [this] { return released; });
      blocked = false;
    }
    // A failing step is still recorded and can still be blocked, because this check comes after
    // both.
    return !failing.contains(call.step);
  }
};

namespace {

using State = FakeEndpointVolumeProvider::State;

Failure step_failure() { return fail("the endpoint step failed"); }

class FakeEndpoint : public EndpointVolume {
 public:
  explicit FakeEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<bool> muted() override {
    std::unique_lock lock(state_->mutex);
    if (!state_->enter(lock, {Step::GetMute})) return step_failure();
    return state_->device.muted;
  }

  Result<float> master_volume() override {
    std::unique_lock lock(state_->mutex);
    if (!state_->enter(lock, {Step::GetVolume})) return step_failure();
    return state_->device.volume;
  }

  Result<> set_muted(bool muted) override {
    std::unique_lock lock(state_->mutex);
    if (!state_->enter(lock, {Step::SetMute, muted ? 1.0f : 0.0f})) return step_failure();
    state_->device.muted = muted;
    // Wakes wait_for_device, which waits on the same condition variable.
    state_->changed.notify_all();
    return {};
  }

  Result<> set_master_volume(float volume) override {
    std::unique_lock lock(state_->mutex);
    if (!state_->enter(lock, {Step::SetVolume, volume})) return step_failure();
    state_->device.volume = volume;
    state_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

FakeEndpointVolumeProvider::FakeEndpointVolumeProvider() : state_(std::make_shared<State>()) {}

FakeEndpointVolumeProvider::~FakeEndpointVolumeProvider() = default;

Device FakeEndpointVolumeProvider::device() const {
  std::lock_guard lock(state_->mutex);
  return state_->device;
}

void FakeEndpointVolumeProvider::set_device(Device device) {
  std::lock_guard lock(state_->mutex);
  state_->device = device;
  state_->changed.notify_all();
}

void FakeEndpointVolumeProvider::set_failing(Step step, bool failing) {
  std::lock_guard lock(state_->mutex);
  if (failing) {
    state_->failing.insert(step);
  } else {
    state_->failing.erase(step);
  }
}

void FakeEndpointVolumeProvider::block_next(Step step) {
  std::lock_guard lock(state_->mutex);
  state_->block_next = step;
}

bool FakeEndpointVolumeProvider::wait_until_blocked(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // False when no call blocked within the timeout; blocked is cleared once the call goes on, so a
  // call released before this wait began is not seen.
  return state_->changed.wait_for(lock, timeout, [this] { return state_->blocked; });
}

void FakeEndpointVolumeProvider::release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

std::vector<Call> FakeEndpointVolumeProvider::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

bool FakeEndpointVolumeProvider::wait_for_device(Device device,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->device == device; });
}

Result<std::unique_ptr<EndpointVolume>> FakeEndpointVolumeProvider::default_render_endpoint() {
  std::unique_lock lock(state_->mutex);
  if (!state_->enter(lock, {Step::Open})) return step_failure();
  // The endpoint holds its own share of the State, so it keeps working after the provider is gone.
  return std::unique_ptr<EndpointVolume>(std::make_unique<FakeEndpoint>(state_));
}

}  // namespace lirra::platform
