#pragma once

// Engines for tests that need one to exist but never start a speech server, an HTTP port that
// answers every readiness probe so that a start on a fake launcher succeeds at once, and short
// waits for the engine's failure paths:
//
//   Engine engine(app, folder, ports, lirra::testing::quick_timings());  // six probes, 50 ms apart

#include <chrono>
#include <memory>

#include "engine/engine.h"
#include "platform/fake/fake_process.h"
#include "platform/http.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::testing {

// Short waits for the failure paths, with `probe_attempts` probes of the server; the program's own
// values are EngineTimings' defaults.
inline EngineTimings quick_timings(int probe_attempts = 6) {
  using namespace std::chrono_literals;
  EngineTimings timings;
  timings.lock_retry_delay = 20ms;
  timings.probe_attempts = probe_attempts;
  timings.probe_timeout = 300ms;
  timings.probe_interval = 50ms;
  return timings;
}

// No HTTP port is needed: a start fails on the missing server folder before it launches anything.
inline std::shared_ptr<Engine> idle_engine(shell::App& app) {
  return std::make_shared<Engine>(
      app, "/nonexistent", EnginePorts{std::make_shared<platform::FakeProcessLauncher>(), nullptr});
}

// Every probe of the speech server is answered.
class ReadyHttp : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> perform(const platform::HttpRequest&) override {
    return platform::HttpResponse{200, "{}"};
  }
  Result<> stream(const platform::HttpRequest&, const platform::HttpStreamHandlers&) override {
    return fail("not used");
  }
};

}  // namespace lirra::testing
