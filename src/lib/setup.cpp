#include "lib/setup.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "audio/capture.h"
#include "util/utf8.h"
#include "audio/worker.h"
#include "engine/engine.h"
#include "lib/overlay.h"
#include "lib/overlay_position.h"
#include "lib/status_listeners.h"
#include "lib/tray.h"
#include "platform/net.h"
#include "shell/accelerator.h"
#include "updater/install.h"
#include "updater/updater.h"
#include "util/fatal.h"
#include "util/files.h"

#ifndef LIRRA_RESOURCES_DIR
#error "LIRRA_RESOURCES_DIR names the source tree's resources folder; the build sets it"
#endif

namespace lirra {
namespace {

// A speech server left behind by an earlier run would hold the server port. The runtime lock
// tells whether another dictation runtime is alive; its server is left alone.
void end_stale_servers(const platform::Platform& ports) {
  auto probe = platform::bind_loopback(engine::kRuntimeLockPort);
  if (probe.address_in_use) return;
  probe.listener.reset();  // closed before the kill, so nothing of ours holds the port
  ports.processes->kill_all_named(engine::kServerExecutable);
}

// An installation killed while it wrote the new program left that file beside the program. This
// copy is the only one running, so no other installation is writing it now.
void remove_leftover_update_files() {
  if (const auto program = updater::running_executable()) {
    updater::remove_leftover_update_files(program.value());
  }
}

std::filesystem::path choose_server_dir(shell::App& app, const SetupOptions& options) {
  if (const auto resources = app.resource_dir()) {
    const auto bundled = resources.value() / kServerFolderName;
    if (path_exists(bundled / engine::kServerExecutable)) return bundled;
  }
  return options.fallback_server_dir;
}

void start_transcription_worker(shell::App& app, const platform::Platform& ports,
                                std::shared_ptr<Engine> engine,
                                std::shared_ptr<audio::SharedState> shared,
                                audio::PhraseReceiver phrases) {
  audio::WorkerPorts worker_ports{
      ports.http, ports.keyboard, ports.clipboard,
      [&app](const audio::Status& status) { show_status(app, status); }};
  spawn_thread(audio::transcription_worker, std::move(phrases), std::ref(app), std::move(engine),
               std::move(shared), std::move(worker_ports), audio::WorkerTimings{})
      .detach();
}

void register_default_hotkey(shell::App& app) {
  const auto accelerator = shell::parse_accelerator(kDefaultHotkey);
  if (accelerator) (void)app.register_shortcut(accelerator.value());
}

std::optional<shell::Position> saved_overlay_position(shell::App& app) {
  const auto path = overlay_position_file(app);
  if (!path) return std::nullopt;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad() || !is_valid_utf8(content)) return std::nullopt;
  return parse_overlay_position(content);
}

// Widened so that a position near the ends of the 32-bit range cannot overflow the sums.
bool overlaps(shell::Position at, shell::Size pill, const shell::Monitor& monitor) {
  const std::int64_t x = at.x, y = at.y, w = pill.width, h = pill.height;
  const std::int64_t mx = monitor.position.x, my = monitor.position.y;
  const std::int64_t mw = monitor.size.width, mh = monitor.size.height;
  return x + w > mx && x < mx + mw && y + h > my && y < my + mh;
}

// Whether the saved position still shows the pill on some monitor; an unknown monitor list
// trusts it.
bool on_some_monitor(shell::App& app, shell::Position at, shell::Size pill) {
  const auto monitors = app.monitors();
  if (!monitors) return true;
  return std::ranges::any_of(monitors.value(),
                             [&](const shell::Monitor& m) { return overlaps(at, pill, m); });
}

std::int32_t centred(std::int32_t start, std::uint32_t span, std::uint32_t length) {
  const std::int64_t room = std::int64_t{span} - std::int64_t{length};
  return static_cast<std::int32_t>(start + std::max<std::int64_t>(0, room / 2));
}

// None when there is no primary monitor: the pill stays where the window system put it.
std::optional<shell::Position> centre_on_primary(shell::App& app, shell::Size pill) {
  const auto primary = app.primary_monitor();
  if (!primary || !primary.value()) return std::nullopt;
  const shell::Monitor& m = *primary.value();
  return shell::Position{centred(m.position.x, m.size.width, pill.width),
                         centred(m.position.y, m.size.height, pill.height)};
}

void place_overlay(shell::App& app, shell::Window& pill) {
  const auto read_size = pill.outer_size();
  const shell::Size size = read_size ? read_size.value() : kPillFallbackSize;

  std::optional<shell::Position> position = saved_overlay_position(app);
  if (position && !on_some_monitor(app, *position, size)) position.reset();
  if (!position) position = centre_on_primary(app, size);
  if (position) (void)pill.set_position(*position);

  // Shown whatever the settings: the pill rule takes over from the first settings push.
  (void)pill.show();
  set_overlay_topmost(pill);
}

}  // namespace

std::filesystem::path build_time_server_dir() {
  return std::filesystem::path(LIRRA_RESOURCES_DIR) / kServerFolderName;
}

Result<> setup_app(shell::App& app, const platform::Platform& ports, SetupOptions options) {
  end_stale_servers(ports);
  remove_leftover_update_files();

  auto engine = std::make_shared<Engine>(app, choose_server_dir(app, options),
                                         EnginePorts{ports.processes, ports.http});
  app.state().manage(engine);

  auto shared = std::make_shared<audio::SharedState>();
  auto [phrase_sender, phrase_receiver] = make_channel<audio::Segment>();
  start_transcription_worker(app, ports, engine, shared, std::move(phrase_receiver));

  auto capture =
      std::make_shared<audio::Capture>(app, engine, shared, std::move(phrase_sender), ports);
  listen_to_status(*capture);
  app.state().manage(std::move(capture));
  app.state().manage(
      std::make_shared<updater::UpdateTransport>(updater::UpdateTransport{ports.http}));
  app.state().manage(std::make_shared<OverlayEnabled>());

  register_default_hotkey(app);

  if (auto tray = build_tray(app); !tray) return fail(tray.error());

  if (auto pill = app.get_window(kOverlayLabel)) {
    place_overlay(app, *pill);
    start_overlay_watcher(app, std::move(pill), std::move(options.watcher));
  }
  return {};
}

}  // namespace lirra
