/*
 * Wraps the shell runner so that variables set in the environment replace where the program
 * downloads models and which update host it asks. The endpoint and key are written into a copy of
 * the context before the shell runs. The download settings, certificate file and time-outs are
 * registered as application state inside a setup routine that runs before the program's own setup.
 * A variable that is unset or empty changes nothing.
 */
#include "automation/test_environment.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/download.h"
#include "updater/updater.h"

namespace lirra::automation {
namespace {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so it never replaces a built-in value.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

// "<id>=<digest>" pairs separated by commas; a pair without "=" is skipped.
std::map<std::string, std::string> model_digests(const std::string& text) {
  std::map<std::string, std::string> digests;
  std::size_t start = 0;
  while (start < text.size()) {
    // The last pair has no trailing comma, so `find` gives npos there and `min` caps it at the
    // text's end.
    const auto end = std::min(text.find(',', start), text.size());
    const std::string pair = text.substr(start, end - start);
    if (const auto equals = pair.find('='); equals != std::string::npos) {
      // A later pair for the same id replaces an earlier one. For example, "a=1,b,a=2" gives {a:
      // 2}, because "b" has no "=" and is skipped.
      digests[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    // Stepping past the comma; after the last pair this goes beyond the size and ends the loop.
    start = end + 1;
  }
  return digests;
}

void use_test_model_repository(shell::App& app) {
  const auto repository = environment_text("LIRRA_MODEL_REPOSITORY");
  if (!repository) return;
  auto settings = std::make_shared<models::DownloadSettings>();
  settings->repository = *repository;
  while (settings->repository.ends_with('/')) settings->repository.pop_back();
  if (const auto digests = environment_text("LIRRA_MODEL_DIGESTS")) {
    settings->sha256 = model_digests(*digests);
  }
  // The model download command reads this state and falls back to default settings when it is
  // absent.
  app.state().manage(std::move(settings));
}

void use_test_update_endpoint(context::AppContext& context) {
  if (const auto endpoint = environment_text("LIRRA_UPDATE_ENDPOINT")) {
    context.updater.endpoint = *endpoint;
  }
  if (const auto key = environment_text("LIRRA_UPDATE_PUBKEY")) context.updater.public_key = *key;
}

void use_test_update_host(shell::App& app) {
  if (const auto ca_file = environment_text("LIRRA_UPDATE_CA_FILE")) {
    app.state().manage(
        std::make_shared<updater::UpdateHostAuthorities>(updater::UpdateHostAuthorities{*ca_file}));
  }
  if (const auto millis = environment_text("LIRRA_UPDATE_TIMEOUT_MS")) {
    // Text that is not a number parses to 0 and fails the positive check below, as does a negative
    // value, so the updater keeps its own time-outs.
    const std::chrono::milliseconds timeout(std::strtoll(millis->c_str(), nullptr, 10));
    if (timeout.count() > 0) {
      // The one value is used both as the connect time-out and as the stall time-out.
      app.state().manage(std::make_shared<updater::UpdateHostTimeouts>(
          updater::UpdateHostTimeouts{timeout, timeout}));
    }
  }
}

}  // namespace

ShellRunner with_test_environment(ShellRunner run_shell) {
  return [run_shell = std::move(run_shell)](const context::AppContext& built,
                                            shell::Handlers handlers) {
    // `built` is const, so the endpoint and key are written into a copy.
    context::AppContext context = built;
    use_test_update_endpoint(context);
    // The test settings are registered first, then the program's own setup, if there is one, runs;
    // its result is the result of the wrapped routine.
    handlers.setup = [setup = std::move(handlers.setup)](shell::App& app) -> Result<> {
      use_test_model_repository(app);
      use_test_update_host(app);
      return setup ? setup(app) : Result<>();
    };
    return run_shell(context, std::move(handlers));
  };
}

}  // namespace lirra::automation
