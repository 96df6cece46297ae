#pragma once

// A D-Bus session bus of the test's own, as every desktop session has one: without it, GLib
// starts dbus-launch for each process that WebKit spawns.
//
//   lirra::testing::SessionBus bus(logs / "dbus.log");  // running once the constructor returns
//
// While it lives DBUS_SESSION_BUS_ADDRESS names it, for this process and the ones it starts.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "child_process.h"
#include "test_support.h"

namespace lirra::testing {

class SessionBus {
 public:
  // Throws std::runtime_error when the bus has made no socket within the patience.
  explicit SessionBus(const std::filesystem::path& log = {},
                      std::chrono::milliseconds patience = std::chrono::seconds(30))
      : daemon_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address()},
                {.output = log, .errors = log, .end_signal = SIGTERM}) {
    if (!eventually([&] { return std::filesystem::exists(socket_); }, patience)) {
      throw std::runtime_error("dbus-daemon made no socket");
    }
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address());
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "bus";
  ChildProcess daemon_;
  std::optional<ScopedEnv> env_;  // last: gone before the daemon ends
};

}  // namespace lirra::testing
