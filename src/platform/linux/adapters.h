#pragma once

// The Linux adapters of the platform ports.

#include <filesystem>
#include <memory>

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

// X11 and GTK (xtest_keyboard.cpp, gtk_clipboard.cpp)
std::shared_ptr<KeyboardFactory> make_keyboard();
std::shared_ptr<Clipboard> make_clipboard();

}  // namespace lirra::platform::linux_adapters
