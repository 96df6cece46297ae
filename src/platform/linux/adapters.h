#pragma once

// The Linux adapters of the platform ports.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace lirra::platform::linux_adapters {

// process_linux.cpp, http_curl.cpp. A started child is killed when the program ends, however it
// ends (a crash, SIGKILL), whichever thread asked for it.
std::shared_ptr<ProcessLauncher> make_process_launcher();
std::shared_ptr<HttpClient> make_http_client();

// paths_linux.cpp: the user's roaming data folder ($XDG_DATA_HOME, else ~/.local/share).
Result<std::filesystem::path> roaming_data_dir();

// PulseAudio (pulse_*.cpp)
std::shared_ptr<AudioInput> make_audio_input();
std::shared_ptr<AudioOutput> make_audio_output();
std::shared_ptr<EndpointVolumeProvider> make_endpoint_volume();

// X11 and GTK (xtest_keyboard.cpp, gtk_clipboard.cpp): keystrokes through XTEST, which reach the
// X11 clients of the display (on a Wayland desktop, its XWayland windows only).
std::shared_ptr<KeyboardFactory> make_keyboard();
std::shared_ptr<Clipboard> make_clipboard();

// wayland_keyboard.cpp: keystrokes through the compositor's virtual-keyboard protocol
// (zwp_virtual_keyboard_manager_v1), which reach every application of the session. Null when
// WAYLAND_DISPLAY names no compositor that can be reached, or it offers no virtual keyboard.
std::shared_ptr<KeyboardFactory> make_wayland_keyboard();

// wayland_clipboard.cpp: the Wayland clipboard through the compositor's data-control protocol
// (zwlr_data_control_manager_v1), which an application of the session reads whatever has the
// focus; an X11 client's clipboard reaches it only while an XWayland window has the focus. Null
// when WAYLAND_DISPLAY names no compositor that can be reached, or it offers no data control.
std::shared_ptr<Clipboard> make_wayland_clipboard();

// session.cpp: whether this is a Wayland session (WAYLAND_DISPLAY set and not empty).
bool wayland_session();

// session_clipboard.cpp: the clipboard of this session. In a Wayland session (WAYLAND_DISPLAY
// set) the compositor's data control, else GTK's; elsewhere GTK's. Picked on first use.
std::shared_ptr<Clipboard> make_session_clipboard();

// portal_keyboard.cpp: keystrokes through the desktop portal's remote-desktop session
// (org.freedesktop.portal.RemoteDesktop) with a keyboard. Null when the session bus has no portal
// that offers a keyboard. The session starts on first use (the desktop may ask the user); it is
// asked to persist, and its restore token is kept in `restore_token_file` so that the next start
// does not ask again.
std::shared_ptr<KeyboardFactory> make_portal_keyboard(std::filesystem::path restore_token_file);

// session_keyboard.cpp: the keystrokes of this session. In a Wayland session (WAYLAND_DISPLAY set)
// the compositor's virtual keyboard, else the portal's, else XTEST; elsewhere XTEST. The way is
// picked on first use, so that a launch that only hands its arguments to the running copy
// connects to nothing.
class SessionKeyboard final : public KeyboardFactory {
 public:
  // Where the portal's restore token is kept; set before first use (the per-user folder is known
  // only once the application's context is).
  void set_restore_token_file(std::filesystem::path file) { restore_token_file_ = std::move(file); }
  Result<std::unique_ptr<Keyboard>> create() override;
  // A line for the activity list when the way picked cannot reach every application of the
  // session (empty otherwise). Picks the way if nothing has yet.
  std::string limitation();

 private:
  KeyboardFactory& way();

  std::filesystem::path restore_token_file_;
  std::once_flag picked_;
  std::shared_ptr<KeyboardFactory> way_;
  std::string limitation_;
};

}  // namespace lirra::platform::linux_adapters
