#pragma once

// The routine the shell runs once on the main thread when the event loop has started and both
// windows exist, hidden: it clears leftover speech servers and update files, creates the shared
// state, starts the transcription worker, registers the default hotkey, builds the tray and
// places the pill.

#include <filesystem>

#include "lib/window_events.h"
#include "platform/platform.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra {

inline constexpr const char* kServerFolderName = "whisper-bin";
inline constexpr const char* kDefaultHotkey = "F4";
// The pill's size when the window cannot tell its own.
inline constexpr shell::Size kPillFallbackSize{164, 52};

// The speech-server folder of the source tree ("resources/whisper-bin", where
// scripts/fetch-engine puts the server), recorded when the program was built. It is used when the
// bundled resources hold no server.
std::filesystem::path build_time_server_dir();

struct SetupOptions {
  std::filesystem::path fallback_server_dir = build_time_server_dir();
  WatcherTimings watcher;
};

// Fails only when the tray cannot be built; the pill is then neither placed nor shown.
// `ports.processes` must be set.
Result<> setup_app(shell::App& app, const platform::Platform& ports, SetupOptions options = {});

}  // namespace lirra
