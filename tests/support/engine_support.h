#pragma once

// Engines for tests that need one to exist but never start a speech server, and an HTTP port that
// answers every readiness probe so that a start on a fake launcher succeeds at once.

#include <memory>

#include "engine/engine.h"
#include "platform/fake/fake_process.h"
#include "platform/http.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::testing {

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
