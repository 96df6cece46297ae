#pragma once

// A connection of our own to the session bus for talking to the desktop portal
// (org.freedesktop.portal.Desktop), shared by the portal's shortcuts and its keyboard.
//
// Most portal methods answer at once with the path of a request object, and the answer itself
// comes later as that object's Response signal, perhaps after the desktop has asked the user.
// request() hides that: it listens on the path the portal will use before it calls, and waits on
// the calling thread for the answer. Other threads' work goes on meanwhile; the calling thread's
// main context is not run.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/gtk/glib_handles.h"
#include "util/result.h"

namespace lirra::shell::gtk {

struct GVariantUnref {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A request's Response: 0 granted, 1 declined by the user, 2 refused otherwise.
struct PortalAnswer {
  unsigned response = 2;
  GVariantPtr results;  // a{sv}
};

class PortalConnection {
 public:
  static constexpr const char* kName = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";

  // Connects to the session bus. Fails when there is none.
  static Result<std::unique_ptr<PortalConnection>> open();

  // A plain method call of the portal's, waited for. `parameters` may be floating; it is taken.
  Result<GVariantPtr> call(const char* interface, const char* method, GVariant* parameters,
                           std::chrono::milliseconds patience = std::chrono::seconds(25)) const;

  // The value of a property of the portal's; fails when the portal lacks the interface.
  Result<GVariantPtr> property(const char* interface, const char* name) const;

  // A request: `parameters` builds the call's arguments around the handle token it is given, to
  // be passed as the "handle_token" option. A failure is a call the portal rejected, or no
  // answer within `patience`.
  Result<PortalAnswer> request(const char* interface, const char* method,
                               const std::function<GVariant*(const std::string&)>& parameters,
                               std::chrono::milliseconds patience) const;

  // Closes a session of the portal's, without waiting for the answer.
  void close_session(const std::string& handle) const;

  // A token for a handle_token or session_handle_token option, new with every call.
  std::string new_token() const;

  GDBusConnection* bus() const { return bus_.get(); }

 private:
  // Only open() makes one.
  struct Made {
    explicit Made() = default;
  };

 public:
  PortalConnection(Made, GObjectPtr<GDBusConnection> bus) : bus_(std::move(bus)) {}

 private:
  std::string request_path(const std::string& token) const;

  GObjectPtr<GDBusConnection> bus_;
  mutable std::atomic<unsigned> tokens_{0};
};

// A string value of a results dictionary, or empty.
std::string lookup_string(GVariant* dictionary, const char* key);

}  // namespace lirra::shell::gtk
