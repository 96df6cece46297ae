#pragma once

// A desktop's portal for tests: the real frontend (/usr/libexec/xdg-desktop-portal, from
// scripts/setup) with a backend of the test's own behind it, on the session bus that
// DBUS_SESSION_BUS_ADDRESS names (a testing::SessionBus). The backend is the "lirratest" desktop's
// (portals/lirratest.portal beside this file) and offers global shortcuts and a remote-desktop
// keyboard; it records what programs ask of it and does on demand what a desktop would.
//
//   testing::SessionBus bus(log);
//   testing::TestPortal portal(logs / "portal.log");  // backend and frontend both on the bus
//   ... a program binds its hotkey through org.freedesktop.portal.GlobalShortcuts ...
//   portal.bindings().back().trigger;                 // "CTRL+SHIFT+k"
//   portal.press(); portal.release();                 // Activated, Deactivated
//   portal.answer_next(TestPortal::Step::Bind, 1);    // the user declines the next binding
//   portal.typed_text();                              // the keysyms pressed, as text
//
// The frontend is started before anything else asks for the portal on the bus, so that it has
// this desktop's environment (XDG_CURRENT_DESKTOP=lirratest and this folder as its portal
// folder) rather than the one a bus activation would give it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lirra::testing {

class TestPortal {
 public:
  // A shortcut as a BindShortcuts call asked for it.
  struct Binding {
    std::string session;
    std::string id;
    std::string description;
    std::string trigger;  // its preferred trigger
  };
  // A key event of the remote-desktop keyboard: state 1 pressed, 0 released.
  struct Keysym {
    std::int32_t keysym = 0;
    std::uint32_t state = 0;
  };
  // The options of a program's SelectDevices call, as it sent them to the frontend.
  struct DeviceSelection {
    std::uint32_t types = 0;
    std::uint32_t persist_mode = 0;
    std::optional<std::string> restore_token;
  };
  // The backend's answers that a test can turn into a refusal.
  enum class Step { ShortcutsSession, Bind, KeyboardSession, Start };

  // Throws std::runtime_error when the backend or the frontend do not come up on the bus.
  explicit TestPortal(const std::filesystem::path& log);
  ~TestPortal();
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  std::vector<Binding> bindings() const;
  // Activated / Deactivated of `id` in the session that bound it last.
  void press(const std::string& id = "dictation");
  void release(const std::string& id = "dictation");
  // The next answer at `step` is `response` (1: the user declined, 2: refused otherwise).
  void answer_next(Step step, std::uint32_t response);
  // From now on a session that has bound its shortcuts refuses to bind them again, as some
  // desktops do.
  void bind_once_per_session();

  std::vector<Keysym> keysyms() const;
  // The text that the keysyms pressed so far stand for: Latin-1 and Unicode keysyms as their
  // characters, Return as "\n", Tab as "\t", every other keysym as "<0x...>"; UTF-8.
  std::string typed_text() const;
  // The restore token that the next successful Start gives; none: Start gives none.
  void give_restore_token(std::optional<std::string> token);
  std::size_t starts() const;
  std::vector<DeviceSelection> device_selections() const;
  // The session handles that have been closed, by a program or by the frontend.
  std::vector<std::string> closed_sessions() const;

  struct Backend;

 private:
  std::unique_ptr<Backend> backend_;
};

}  // namespace lirra::testing
