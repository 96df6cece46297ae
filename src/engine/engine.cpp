#include "engine/engine.h"

#include <algorithm>
#include <thread>

#include "util/files.h"
#include "util/json_text.h"

namespace lirra {

namespace engine {

bool binary_present(const std::filesystem::path& folder) {
  return path_exists(folder / kServerExecutable);
}

}  // namespace engine

namespace {

constexpr const char* kPhaseEvent = "lirra://engine-phase";
constexpr const char* kNotTheServer =
    "Another process is holding http://127.0.0.1:5292 and isn't the transcription engine. Close "
    "whatever is using that port and try again.";

unsigned thread_count() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 4 : std::min(processors, 8u);
}

}  // namespace

Engine::Engine(shell::App& app, std::filesystem::path server_dir, EnginePorts ports,
               EngineTimings timings)
    : app_(app), server_dir_(std::move(server_dir)), ports_(std::move(ports)), timings_(timings) {}

Result<> Engine::start(const std::filesystem::path& model_path, const std::string& model_id) {
  std::lock_guard start_lock(start_mutex_);
  // A server that has died since it was started is no reason to report success: it is replaced.
  if (is_running() && !server_exited() && this->model_id() == model_id) return {};

  // Counted before anyone can see the start begin: a stop after the loading phase went out
  // belongs to this start and ends it.
  const std::uint64_t stops_at_start = stops();
  emit_phase(model_id, "loading", std::nullopt);
  auto started = start_steps(model_path, model_id, stops_at_start);
  if (!started) {
    // The only way out of a failed start. A process that was started stays held, so a later
    // start for the same model succeeds at once and a stop still ends it.
    release_runtime_lock();
    emit_phase(model_id, "error", started.error());
    return started;
  }
  emit_phase(model_id, "ready", std::nullopt);
  return {};
}

Result<> Engine::start_steps(const std::filesystem::path& model_path, const std::string& model_id,
                             std::uint64_t stops_at_start) {
  if (auto claimed = claim_runtime_lock(); !claimed) return claimed;
  end_server();  // a start for another model replaces the running server

  const auto executable = server_dir_ / engine::kServerExecutable;
  if (!path_exists(executable)) {
    return fail("Transcription engine not found at " + executable.string() +
                ". Run scripts/fetch-engine to install whisper-server into resources/whisper-bin.");
  }
  if (!path_exists(model_path)) {
    return fail("Model file not found: " + model_path.string());
  }
  if (auto launched = launch(model_path, model_id, stops_at_start); !launched) return launched;
  return wait_until_ready();
}

// The retries sleep without the mutex, so a shutdown during them is not held up.
Result<> Engine::claim_runtime_lock() {
  {
    std::lock_guard lock(lock_mutex_);
    if (runtime_lock_) return {};
  }
  for (int attempt = 1;; ++attempt) {
    auto bound = platform::bind_loopback(engine::kRuntimeLockPort);
    if (bound.listener) {
      std::lock_guard lock(lock_mutex_);
      if (!runtime_lock_) runtime_lock_ = std::move(bound.listener);
      return {};
    }
    if (!bound.address_in_use) {
      return fail("Couldn't claim the Lirra runtime lock: " + bound.error);
    }
    if (attempt >= timings_.lock_attempts) {
      return fail(
          "Another Halvet Lirra is already running on this machine. Close it first — only one "
          "Lirra can dictate at a time.");
    }
    std::this_thread::sleep_for(timings_.lock_retry_delay);
  }
}

void Engine::release_runtime_lock() {
  std::lock_guard lock(lock_mutex_);
  runtime_lock_.reset();
}

Result<> Engine::launch(const std::filesystem::path& model_path, const std::string& model_id,
                        std::uint64_t stops_at_start) {
  std::error_code ec;
  auto absolute_model = std::filesystem::absolute(model_path, ec);
  if (ec) absolute_model = model_path;  // the server runs in its own folder
  platform::ProcessSpec launch;
  launch.program = server_dir_ / engine::kServerExecutable;
  launch.working_dir = server_dir_;
  launch.args = {"-m",     absolute_model.string(),
                 "--host", engine::kServerHost,
                 "--port", std::to_string(engine::kServerPort),
                 "-t",     std::to_string(thread_count())};
  // Launched under the child lock: a stop waits for the launch and ends the new server, and a
  // stop that came earlier in this start (the program quitting, the stop command) ends the start
  // before a server exists that nobody would end. The model id goes in under the same hold, so a
  // stop never leaves one behind with no server.
  std::lock_guard child_lock(child_mutex_);
  if (stops_ != stops_at_start) return fail("whisper-server exited during startup.");
  auto child = ports_.launcher->start(launch);
  if (!child) return fail("Couldn't launch whisper-server: " + child.error());
  child_ = std::move(child).value();
  std::lock_guard model_lock(model_mutex_);
  model_id_ = model_id;
  return {};
}

Result<> Engine::wait_until_ready() {
  platform::HttpRequest probe;
  probe.method = "POST";
  probe.url = engine::kInferenceUrl;
  probe.total_timeout = timings_.probe_timeout;
  probe.max_redirects = 0;

  bool not_the_server = false;
  for (int attempt = 0; attempt < timings_.probe_attempts; ++attempt) {
    const auto answer = ports_.http->perform(probe);
    if (answer && answer.value().status != 404) return {};
    if (answer) not_the_server = true;
    if (!is_running()) return fail("whisper-server exited during startup.");
    // One that has ended by itself never becomes ready; it is not kept as if it ran. When it
    // could not have the port, what answers there is someone else.
    if (server_exited()) {
      end_server();
      if (!not_the_server) return fail("whisper-server exited during startup.");
      return fail(kNotTheServer);
    }
    std::this_thread::sleep_for(timings_.probe_interval);
  }
  if (not_the_server) return fail(kNotTheServer);
  return fail("whisper-server did not become ready in time.");
}

void Engine::stop() {
  {
    std::lock_guard lock(child_mutex_);
    ++stops_;
  }
  end_server();
}

void Engine::end_server() {
  {
    std::lock_guard lock(child_mutex_);
    if (child_) {
      child_->kill_and_wait();
      child_.reset();
    }
  }
  std::lock_guard lock(model_mutex_);
  model_id_.reset();
}

std::uint64_t Engine::stops() {
  std::lock_guard lock(child_mutex_);
  return stops_;
}

bool Engine::server_exited() {
  std::lock_guard lock(child_mutex_);
  return child_ != nullptr && child_->exited();
}

bool Engine::is_running() {
  std::lock_guard lock(child_mutex_);
  return child_ != nullptr;
}

std::optional<std::string> Engine::model_id() {
  std::lock_guard lock(model_mutex_);
  return model_id_;
}

void Engine::emit_phase(const std::string& model_id, std::string_view phase,
                        const std::optional<std::string>& message) {
  std::string payload = "{\"modelId\":" + json_text::quote(model_id) +
                        ",\"phase\":" + json_text::quote(phase) +
                        ",\"message\":" + json_text::quote_or_null(message) + "}";
  (void)app_.emit(kPhaseEvent, std::move(payload));
}

void shutdown_engine(Engine& engine) {
  engine.stop();
  engine.release_runtime_lock();
}

}  // namespace lirra
