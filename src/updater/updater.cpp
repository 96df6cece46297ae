/*
 * Runs the two updater commands of the shell: each builds a fresh `Updater` from the `AppContext`
 * in application state and the settings that `program_settings` gathers from optional state
 * entries. The check command reports the outcome as JSON text. The install command checks again,
 * stops the speech engine, installs and asks the shell to restart. Every failure comes back with a
 * message prefix that says which stage failed.
 */
#include "updater/updater.h"

#include "engine/engine.h"
#include "updater/facility.h"
#include "util/json_text.h"

namespace lirra::updater {
namespace {

// Prefixes put before the underlying failure text, one for each stage.
constexpr const char* kUnavailable = "Updater unavailable: ";
constexpr const char* kCheckFailed = "Couldn't check for updates: ";
constexpr const char* kNoUpdate = "No update is available.";
constexpr const char* kInstallFailed = "Update failed to install: ";

// The running program's version and a fresh updater for it.
struct Prepared {
  std::string current_version;
  Updater updater;
};

// Both the missing context and a failed `Updater::build` carry the "Updater unavailable" prefix.
Result<Prepared> prepare(shell::App& app, const UpdaterSettings& settings) {
  const auto context = app.state().try_get<context::AppContext>();
  if (!context) return fail(std::string(kUnavailable) + "the application context is missing");
  auto updater = Updater::build(context->updater, context->version, settings);
  if (!updater) return fail(kUnavailable + updater.error());
  return Prepared{context->version.to_string(), std::move(updater).value()};
}

// `latestVersion` and `notes` get an empty optional whenever no update is available, even if
// `update` holds notes elsewhere.
std::string update_check_json(const std::string& current_version, const Update* update) {
  const bool available = update != nullptr;
  return std::string("{\"available\":") + (available ? "true" : "false") +
         ",\"currentVersion\":" + json_text::quote(current_version) + ",\"latestVersion\":" +
         json_text::quote_or_null(available ? std::optional(update->version) : std::nullopt) +
         ",\"notes\":" + json_text::quote_or_null(available ? update->notes : std::nullopt) + "}";
}

}  // namespace

Result<std::string> check_for_updates(shell::App& app, const UpdaterSettings& settings) {
  auto prepared = prepare(app, settings);
  if (!prepared) return fail(prepared.error());
  auto found = prepared.value().updater.check();
  if (!found) return fail(kCheckFailed + found.error());
  const auto& update = found.value();
  return update_check_json(prepared.value().current_version, update ? &*update : nullptr);
}

Result<std::string> install_update(shell::App& app, const UpdaterSettings& settings) {
  auto prepared = prepare(app, settings);
  if (!prepared) return fail(prepared.error());
  // The install runs its own check instead of trusting an earlier one, so it installs whatever the
  // manifest offers now.
  auto found = prepared.value().updater.check();
  if (!found) return fail(kCheckFailed + found.error());
  // No newer release is a failure here, not a silent success.
  if (!found.value()) return fail(kNoUpdate);

  // Listening stays as it is: only the speech server goes, so the new program can replace it.
  if (const auto engine = app.state().try_get<Engine>()) shutdown_engine(*engine);

  // Progress and the end of the download are not reported by this command.
  const auto ignore_chunk = [](std::size_t, std::optional<std::uint64_t>) {};
  const auto ignore_finish = [] {};
  auto installed =
      prepared.value().updater.download_and_install(*found.value(), ignore_chunk, ignore_finish);
  if (!installed) return fail(kInstallFailed + installed.error());

  // Restart is asked for only after a verified package replaced the executable; the "null" text is
  // what returns to the caller.
  app.restart();
  return std::string("null");
}

namespace {

// The updater talks HTTP through the program's own port, as everything else does.
UpdaterSettings program_settings(shell::App& app) {
  // Without a registered `UpdateTransport`, `http` stays empty and `Updater::build` fails with "no
  // HTTP client is configured".
  UpdaterSettings settings;
  if (const auto transport = app.state().try_get<UpdateTransport>())
    settings.http = transport->http;
  if (const auto authorities = app.state().try_get<UpdateHostAuthorities>()) {
    settings.ca_file = authorities->ca_file;
  }
  if (const auto timeouts = app.state().try_get<UpdateHostTimeouts>()) {
    // The same connect and stall limits replace the defaults for both the manifest and the package
    // requests.
    for (auto* request : {&settings.timeouts.manifest, &settings.timeouts.package}) {
      request->connect = timeouts->connect;
      request->stall = timeouts->stall;
    }
  }
  return settings;
}

}  // namespace

Result<std::string> check_for_updates(shell::App& app) {
  return check_for_updates(app, program_settings(app));
}

Result<std::string> install_update(shell::App& app) {
  return install_update(app, program_settings(app));
}

}  // namespace lirra::updater
