#pragma once

// A control socket for end-to-end tests; it is built only with the CMake option
// LIRRA_AUTOMATION and never in a release. It listens on a Unix socket (user-only permissions)
// and takes one JSON request per line:
//
//   {"id":N,"invoke":"<command>","args":{...}}  -> {"id":N,"ok":<json>} | {"id":N,"error":"<text>"}
//       the pages' own path into the commands, with the dashboard ("main") as calling window
//   {"id":N,"listen":"<event>"}                 -> {"id":N,"ok":null}, then every later emit of
//       the event as {"event":"<name>","payload":<json>}
//   {"id":N,"tray_menu":"<item id>"}            -> the tray menu's handler gets the item
//   {"id":N,"tray_click":"left-up"}             -> the tray icon's handler gets the click
//       ("<left|right|middle>-<up|down>")
//   {"id":N,"close":"<label>"}                  -> that window gets a close request
//   {"id":N,"eval":"<label>","script":"<body>"} -> {"id":N,"ok":<json>} | {"id":N,"error":"<text>"}
//       runs `script` in the page of that window, in the page's own world, as the body of an
//       async function (so it may `await` and must `return` what it wants answered); the answer
//       is the awaited return value as JSON (null for undefined); what the script throws, and a
//       value without a JSON form (a function, a cycle), answer an error with its text
//
// Everything runs on the GLib main loop. What else a test may set for such a build (the model
// repository, the update host) is the program's, not the shell's: src/automation.

#include <glib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/file_descriptor.h"
#include "util/result.h"

namespace lirra::shell::gtk {

class GtkApp;

class AutomationServer {
 public:
  // Main thread. Replaces a socket file left at `path`.
  static Result<std::unique_ptr<AutomationServer>> start(GtkApp& app,
                                                         const std::filesystem::path& path);
  ~AutomationServer();
  AutomationServer(const AutomationServer&) = delete;
  AutomationServer& operator=(const AutomationServer&) = delete;

  // Main thread: an emitted event, for the clients that listen to it.
  void event(const std::string& name, const std::string& payload);

  struct Client;
  class Key {
    friend class AutomationServer;
    Key() = default;
  };
  // Made by `start` only.
  AutomationServer(Key, GtkApp& app, FileDescriptor fd, std::filesystem::path path);

 private:
  struct Watch;
  static gboolean on_incoming(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_client_input(gint fd, GIOCondition condition, gpointer watch);
  void accept_client();
  void handle(const std::shared_ptr<Client>& client, const std::string& line);
  void evaluate(const std::shared_ptr<Client>& client, const std::string& id,
                const std::string& label, const std::string& script);

  // The application hears it when a client listens to the current values, or stops.
  void tell_who_hears_current_values();

  GtkApp& app_;
  bool current_values_heard_ = false;
  FileDescriptor fd_;
  std::filesystem::path path_;
  guint watch_ = 0;
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace lirra::shell::gtk
