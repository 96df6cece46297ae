#pragma once

// The speech server: a whisper-server child process on 127.0.0.1:5292, started for one model at a
// time, and the runtime lock on 127.0.0.1:5293 that lets one dictation runtime run per machine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http.h"
#include "platform/net.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra {

namespace engine {

inline constexpr const char* kServerExecutable = "whisper-server";
inline constexpr const char* kServerHost = "127.0.0.1";
inline constexpr std::uint16_t kServerPort = 5292;
inline constexpr std::uint16_t kRuntimeLockPort = 5293;
inline constexpr const char* kInferenceUrl = "http://127.0.0.1:5292/inference";

// Whether the speech-server program exists in `folder`.
bool binary_present(const std::filesystem::path& folder);

}  // namespace engine

// Waits of a start. The defaults are the program's; tests shorten them.
struct EngineTimings {
  int lock_attempts = 8;
  std::chrono::milliseconds lock_retry_delay{200};
  int probe_attempts = 60;
  std::chrono::milliseconds probe_timeout{800};
  std::chrono::milliseconds probe_interval{500};
};

struct EnginePorts {
  std::shared_ptr<platform::ProcessLauncher> launcher;
  std::shared_ptr<platform::HttpClient> http;
};

class Engine {
 public:
  Engine(shell::App& app, std::filesystem::path server_dir, EnginePorts ports,
         EngineTimings timings = {});

  // Blocks until the server for `model_id` answers or the start has failed. Starts run one at a
  // time; a start for the model already held returns at once.
  Result<> start(const std::filesystem::path& model_path, const std::string& model_id);

  // Ends the held server, if any, and forgets its model; the runtime lock stays held.
  void stop();

  // Whether a server process is held; not whether it still runs.
  bool is_running();
  std::optional<std::string> model_id();

  void emit_phase(const std::string& model_id, std::string_view phase,
                  const std::optional<std::string>& message);

  const std::filesystem::path& server_dir() const { return server_dir_; }

 private:
  friend void shutdown_engine(Engine& engine);

  Result<> claim_runtime_lock();
  void release_runtime_lock();
  Result<> launch(const std::filesystem::path& model_path, const std::string& model_id,
                  std::uint64_t stops_at_start);
  // Ends the held server without counting as a stop: a start replacing the running server.
  void end_server();
  std::uint64_t stops();
  // Whether the held server has ended by itself.
  bool server_exited();
  Result<> wait_until_ready();
  Result<> start_steps(const std::filesystem::path& model_path, const std::string& model_id,
                       std::uint64_t stops_at_start);

  shell::App& app_;
  const std::filesystem::path server_dir_;
  const EnginePorts ports_;
  const EngineTimings timings_;

  std::mutex child_mutex_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::uint64_t stops_ = 0;  // under the child mutex
  std::mutex model_mutex_;
  std::optional<std::string> model_id_;
  std::mutex lock_mutex_;
  std::optional<platform::LoopbackListener> runtime_lock_;
  std::mutex start_mutex_;
};

// Stops the server, then releases the runtime lock.
void shutdown_engine(Engine& engine);

}  // namespace lirra
