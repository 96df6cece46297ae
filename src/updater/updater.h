#pragma once

// Checking for and installing signed updates of the program.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/http.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::updater {

// The program's HTTP port, through which the updater reaches the update host, as application
// state: the setup routine registers it. Without it the updater is unavailable.
struct UpdateTransport {
  std::shared_ptr<platform::HttpClient> http;
};

// The certificate authorities to trust for the update host instead of the system's store, as
// application state: only a test build registers it, for its own loopback update host.
struct UpdateHostAuthorities {
  std::filesystem::path ca_file;
};

// Shorter waits for the update host, as application state: only a test build registers them, so
// that a host which never answers fails within a test's patience.
struct UpdateHostTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds stall;
};

// The `check_for_updates` body: the `UpdateCheck` JSON text, or the rejection message.
Result<std::string> check_for_updates(shell::App& app);

// The `install_update` body: on success the program restarts and this does not return an answer
// the page could see (it returns after asking the shell to restart); otherwise the rejection.
Result<std::string> install_update(shell::App& app);

}  // namespace lirra::updater
