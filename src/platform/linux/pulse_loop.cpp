/*
 * Implements the shared PulseAudio connection and the device queries built on it. A `Loop` starts
 * one threaded main loop when constructed and creates its context lazily, the first time `context`
 * is asked for one or after the last one has failed. Every wait releases the loop lock inside
 * `pa_threaded_mainloop_wait` and resumes when a callback on the loop thread calls `signal`, after
 * which the caller re-reads the state it waits on. The free functions send one introspection
 * request each through `Loop::run` and copy the server's answer into `DeviceInfo` or
 * `ServerDefaults` values owned by the calling thread.
 */
#include "platform/linux/pulse_loop.h"

#include <pulse/error.h>

#include <type_traits>

namespace lirra::platform::pulse {

// Stops the loop thread before freeing it, so no callback can still be running while the loop's
// memory is released.
void MainloopDeleter::operator()(pa_threaded_mainloop* loop) const {
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

void ContextDeleter::operator()(pa_context* context) const {
  // The state callback is cleared first, so disconnecting cannot signal a `Loop` that is being
  // destroyed.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

void StreamDeleter::operator()(pa_stream* stream) const {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  // A stream that never connected, or that has already failed or ended, is only unreferenced.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

// On any failure `mainloop_` stays null; `context` then reports it and the destructor does
// nothing.
Loop::Loop(const char* client_name) : client_name_(client_name) {
  mainloop_.reset(pa_threaded_mainloop_new());
  if (!mainloop_) return;
  pa_threaded_mainloop_set_name(mainloop_.get(), "pulse-loop");
  if (pa_threaded_mainloop_start(mainloop_.get()) < 0) {
    // Released and freed directly rather than through `MainloopDeleter`, because that deleter
    // would also stop a thread that never started.
    pa_threaded_mainloop_free(mainloop_.release());
  }
}

Loop::~Loop() {
  if (!mainloop_) return;
  {
    // The context goes away under the lock, so the loop thread cannot be inside its callback while
    // it is disconnected.
    Lock lock(*this);
    context_.reset();
  }
  // Runs after the lock's scope has ended, because the deleter stops the loop thread, which needs
  // the lock to finish its current iteration.
  mainloop_.reset();
}

Loop::Lock::Lock(Loop& loop) : mainloop_(loop.mainloop_.get()) {
  if (mainloop_) pa_threaded_mainloop_lock(mainloop_);
}

Loop::Lock::~Lock() {
  if (mainloop_) pa_threaded_mainloop_unlock(mainloop_);
}

// A fresh context moves from connecting to READY through state callbacks; each one signals, so
// this loop wakes, re-reads the state and either returns, fails or waits again.
Result<pa_context*> Loop::context(const Lock& lock) {
  if (!mainloop_) return fail("couldn't start the PulseAudio main loop");
  // Both a missing context and one in a failed or terminated state lead to a new connection
  // attempt, which is how the connection recovers after the server restarts.
  if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
    auto started = start_connecting();
    if (!started) return fail(started.error());
  }
  // Another caller may be connecting already; both wait for the same context.
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_.get());
    if (state == PA_CONTEXT_READY) return context_.get();
    if (!PA_CONTEXT_IS_GOOD(state)) {
      return fail("couldn't connect to the audio server: " + error_text(lock));
    }
    wait(lock);
  }
}

Result<> Loop::start_connecting() {
  context_.reset(
      pa_context_new(pa_threaded_mainloop_get_api(mainloop_.get()), client_name_.c_str()));
  if (!context_) return fail("couldn't create a PulseAudio context");
  // The callback is set before connecting, so no state change of the new context can be missed.
  pa_context_set_state_callback(context_.get(), &Loop::on_context_state, this);
  if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // The text is read before `reset` frees the context whose error number it comes from.
    std::string text = pa_strerror(pa_context_errno(context_.get()));
    context_.reset();
    return fail("couldn't connect to the audio server: " + text);
  }
  return {};
}

void Loop::wait(const Lock&) { pa_threaded_mainloop_wait(mainloop_.get()); }

// Passing 0 means the loop thread does not wait for a woken thread to accept the signal.
void Loop::signal() { pa_threaded_mainloop_signal(mainloop_.get(), 0); }

void Loop::on_context_state(pa_context*, void* self) { static_cast<Loop*>(self)->signal(); }

void Loop::on_operation_state(pa_operation*, void* self) { static_cast<Loop*>(self)->signal(); }

Result<> Loop::wait_for(const Lock& lock, pa_operation* operation) {
  // libpulse returns no operation when the request could not be sent, and the context's error
  // number says why.
  if (!operation) return fail(error_text(lock));
  // Owning the operation unrefs it on every return path below.
  std::unique_ptr<pa_operation, OperationDeleter> owned(operation);
  pa_operation_set_state_callback(operation, &Loop::on_operation_state, this);
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) wait(lock);
  // Cleared before the operation is released, so a late state change cannot signal through it.
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  if (pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) {
    return fail("the connection to the audio server was lost: " + error_text(lock));
  }
  return {};
}

// `success` is read only after the wait, since the success callback writes it while this thread
// waits; it must therefore outlive the call.
Result<> Loop::wait_for_success(const Lock& lock, pa_operation* operation, const int& success) {
  auto done = wait_for(lock, operation);
  if (!done) return done;
  if (!success) return fail(error_text(lock));
  return {};
}

// Only signals sent by the stream's own state callback wake this loop; a stream that fails or
// terminates while being created ends up here with the context's error text.
Result<> Loop::wait_until_ready(const Lock& lock, pa_stream* stream) {
  while (pa_stream_get_state(stream) == PA_STREAM_CREATING) wait(lock);
  if (pa_stream_get_state(stream) != PA_STREAM_READY) return fail(error_text(lock));
  return {};
}

std::string Loop::error_text(const Lock&) const {
  if (!context_) return "not connected to the audio server";
  return pa_strerror(pa_context_errno(context_.get()));
}

void store_context_success(pa_context*, int success, void* userdata) {
  *static_cast<int*>(userdata) = success;
}

void store_stream_success(pa_stream*, int success, void* userdata) {
  *static_cast<int*>(userdata) = success;
}

// The channel count is checked before it is narrowed to `std::uint8_t`: 300 channels would
// otherwise wrap to 44 and pass.
Result<pa_sample_spec> sample_spec(pa_sample_format_t format, std::uint32_t rate,
                                   std::uint32_t channels) {
  if (channels == 0 || channels > PA_CHANNELS_MAX) {
    return fail("unsupported channel count " + std::to_string(channels));
  }
  const pa_sample_spec spec{format, rate, static_cast<std::uint8_t>(channels)};
  // The message names the rate because formats come from callers as fixed constants, which leaves
  // the rate as the value most likely to be rejected.
  if (!pa_sample_spec_valid(&spec)) return fail("unsupported sample rate " + std::to_string(rate));
  return spec;
}

namespace {

// `Info` is pa_source_info or pa_sink_info; only a source can be a monitor.
template <class Info>
DeviceInfo device_info(const Info& device) {
  DeviceInfo info;
  // libpulse may leave these strings null; they become empty strings.
  info.name = device.name ? device.name : "";
  info.description = device.description ? device.description : "";
  info.spec = device.sample_spec;
  info.channel_map = device.channel_map;
  if constexpr (std::is_same_v<Info, pa_source_info>) {
    // For sinks `is_monitor` keeps its default of false.
    info.is_monitor = device.monitor_of_sink != PA_INVALID_INDEX;
  }
  info.volume = device.volume;
  info.muted = device.mute != 0;
  return info;
}

// Gathers the entries of an introspection answer; `eol` < 0 marks a failed request.
template <class Info>
struct Collector {
  std::vector<DeviceInfo> items;
  bool failed = false;

  // libpulse calls this once per entry with `eol` 0, then once more with `eol` greater than 0 when
  // the list ends, or with a negative `eol` if the request fails.
  static void on_info(pa_context*, const Info* info, int eol, void* self) {
    auto& collector = *static_cast<Collector*>(self);
    if (eol < 0) {
      collector.failed = true;
    } else if (eol == 0 && info) {
      collector.items.push_back(device_info(*info));
    }
  }
};

template <class Info, class Start>
Result<std::vector<DeviceInfo>> collect(Loop& loop, Start start) {
  // Lives on this thread's stack; `run` does not return until the operation has finished, so the
  // callback never outlives it.
  Collector<Info> collector;
  auto done = loop.run(
      [&](pa_context* context) { return start(context, &Collector<Info>::on_info, &collector); },
      [&] { return !collector.failed; });
  if (!done) return fail(done.error());
  return std::move(collector.items);
}

Result<DeviceInfo> only(Result<std::vector<DeviceInfo>> found, const std::string& name) {
  if (!found) return fail(found.error());
  // An empty answer becomes a named error instead of an empty `DeviceInfo`.
  if (found.value().empty()) return fail("no audio device named " + name);
  return std::move(found.value().front());
}

template <class Info, class Callback>
Result<DeviceInfo> info_by_name(Loop& loop, const std::string& name,
                                pa_operation* (*get)(pa_context*, const char*, Callback, void*)) {
  return only(collect<Info>(loop,
                            [&](pa_context* context, Callback callback, void* userdata) {
                              // `name` is captured by reference and stays alive for the whole of
                              // `run`.
                              return get(context, name.c_str(), callback, userdata);
                            }),
              name);
}

struct ServerDefaults {
  std::string sink;
  std::string source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto& defaults = *static_cast<ServerDefaults*>(userdata);
  // With no answer the defaults stay empty.
  if (!info) return;
  defaults.sink = info->default_sink_name ? info->default_sink_name : "";
  defaults.source = info->default_source_name ? info->default_source_name : "";
}

Result<ServerDefaults> server_defaults(Loop& loop) {
  ServerDefaults defaults;
  // Uses `run` without an answer check; success means the operation finished.
  auto done = loop.run([&](pa_context* context) {
    return pa_context_get_server_info(context, &on_server_info, &defaults);
  });
  if (!done) return fail(done.error());
  return defaults;
}

}  // namespace

Result<std::vector<DeviceInfo>> list_sources(Loop& loop) {
  // One `DeviceInfo` per source, monitors included.
  return collect<pa_source_info>(loop, pa_context_get_source_info_list);
}

Result<std::vector<DeviceInfo>> list_sinks(Loop& loop) {
  return collect<pa_sink_info>(loop, pa_context_get_sink_info_list);
}

Result<DeviceInfo> source_info(Loop& loop, const std::string& name) {
  return info_by_name<pa_source_info>(loop, name, pa_context_get_source_info_by_name);
}

Result<DeviceInfo> sink_info(Loop& loop, const std::string& name) {
  return info_by_name<pa_sink_info>(loop, name, pa_context_get_sink_info_by_name);
}

Result<std::string> default_source_name(Loop& loop) {
  auto defaults = server_defaults(loop);
  if (!defaults) return fail(defaults.error());
  // An empty name here means the server reported no default.
  return std::move(defaults.value().source);
}

Result<std::string> default_sink_name(Loop& loop) {
  auto defaults = server_defaults(loop);
  if (!defaults) return fail(defaults.error());
  return std::move(defaults.value().sink);
}

}  // namespace lirra::platform::pulse
