#pragma once

// One connection to the PulseAudio server: a threaded main loop with a context on it, connected
// again when the context has failed (the server restarted, or went away for a while).
//
// The adapters share one `Loop` between an adapter object and every device and stream it hands
// out, so the connection lives as long as any of them. libpulse calls on the context and its
// streams are made with the loop lock held (`Loop::Lock`); libpulse runs callbacks on the loop's
// own thread with the lock held, so a callback must never take the lock or wait for the loop.

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace lirra::platform::pulse {

struct MainloopDeleter {
  void operator()(pa_threaded_mainloop* loop) const;
};
struct ContextDeleter {
  void operator()(pa_context* context) const;
};
struct OperationDeleter {
  void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
// Detaches the stream's callbacks before it disconnects, so none runs once the stream is gone.
struct StreamDeleter {
  void operator()(pa_stream* stream) const;
};

using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;

class Loop {
 public:
  explicit Loop(const char* client_name);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Holds the loop lock for its scope. Never taken on the loop's thread.
  class Lock {
   public:
    explicit Lock(Loop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
  };

  // The connected context; connects a new one when there is none or the last one has failed.
  Result<pa_context*> context(const Lock& lock);
  // Releases the lock until a callback calls `signal`.
  void wait(const Lock& lock);
  // Called on the loop's thread: wakes every `wait`.
  void signal();
  // Waits until `operation` has finished; fails when it could not start or was cancelled because
  // the connection was lost. Takes ownership of `operation`.
  Result<> wait_for(const Lock& lock, pa_operation* operation);
  // As `wait_for`, and then fails unless the server answered with success.
  Result<> wait_for_success(const Lock& lock, pa_operation* operation, const int& success);
  // Waits while the server sets up a just-connected `stream`; fails unless it ends up ready.
  Result<> wait_until_ready(const Lock& lock, pa_stream* stream);
  // Takes the lock, connects if needed, starts one operation with `start(context)` and waits
  // until it has finished; then fails unless `answered()` says the server's answer was a success.
  template <class Start, class Answered>
  Result<> run(Start start, Answered answered) {
    Lock lock(*this);
    auto connected = context(lock);
    if (!connected) return fail(connected.error());
    auto done = wait_for(lock, start(connected.value()));
    if (!done) return done;
    if (!answered()) return fail(error_text(lock));
    return {};
  }
  template <class Start>
  Result<> run(Start start) {
    return run(start, [] { return true; });
  }
  // The text of the context's last error.
  std::string error_text(const Lock& lock) const;

 private:
  static void on_context_state(pa_context* context, void* self);
  static void on_operation_state(pa_operation* operation, void* self);
  Result<> start_connecting();

  std::string client_name_;
  std::unique_ptr<pa_threaded_mainloop, MainloopDeleter> mainloop_;
  std::unique_ptr<pa_context, ContextDeleter> context_;
};

// Success callbacks that store the server's answer in the `int` that `userdata` points to.
void store_context_success(pa_context* context, int success, void* userdata);
void store_stream_success(pa_stream* stream, int success, void* userdata);

// The spec of a stream, or why the server would not take it.
Result<pa_sample_spec> sample_spec(pa_sample_format_t format, std::uint32_t rate,
                                   std::uint32_t channels);

// What the adapters need to know of a source or a sink.
struct DeviceInfo {
  std::string name;         // the server's identifier of the device
  std::string description;  // the name people see
  pa_sample_spec spec{};
  pa_channel_map channel_map{};
  bool is_monitor = false;  // a source that records a sink's output
  pa_cvolume volume{};
  bool muted = false;
};

// Each takes the lock and waits for the server's answer.
Result<std::vector<DeviceInfo>> list_sources(Loop& loop);
Result<std::vector<DeviceInfo>> list_sinks(Loop& loop);
Result<DeviceInfo> source_info(Loop& loop, const std::string& name);
Result<DeviceInfo> sink_info(Loop& loop, const std::string& name);
// Empty when the server has none.
Result<std::string> default_source_name(Loop& loop);
Result<std::string> default_sink_name(Loop& loop);

}  // namespace lirra::platform::pulse
