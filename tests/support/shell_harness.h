#pragma once

// Runs the GTK shell in a test: a context of the test's own (its pages compressed at run time),
// handlers that record what they receive, and a driver thread that acts on the running
// application while the test's thread runs the event loop.
//
//   lirra::testing::ShellRecorder recorder;
//   auto context = lirra::testing::shell_context(pages.table());
//   int code = lirra::testing::run_shell(context, recorder.handlers(), [&](shell::App& app) {
//     recorder.wait_report("loaded");
//     ...
//   });  // the driver ends; the shell is asked to exit with 0 unless the driver exited already
//
// Pages report to the test with invoke("report", {step: "...", ...}); every report is kept with
// the calling window's label.

#include <brotli/encode.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/shell.h"
#include "shell_patience.h"
#include "util/json.h"

namespace lirra::testing {

// Pages for a test's context: each file Brotli-compressed as the build step does it.
class TestPages {
 public:
  void add(std::string path, std::string mime, const std::string& content) {
    std::size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
    auto data = std::make_unique<std::vector<std::uint8_t>>(size);
    if (!BrotliEncoderCompress(
            BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
            reinterpret_cast<const std::uint8_t*>(content.data()), &size, data->data())) {
      throw std::runtime_error("cannot compress " + path);
    }
    data->resize(size);
    auto owned_path = std::make_unique<std::string>(std::move(path));
    auto owned_mime = std::make_unique<std::string>(std::move(mime));
    table_.push_back({*owned_path, *owned_mime, *data});
    storage_.push_back({std::move(owned_path), std::move(owned_mime), std::move(data)});
  }
  std::span<const context::PageFile> table() const { return table_; }

 private:
  struct Stored {
    std::unique_ptr<std::string> path, mime;
    std::unique_ptr<std::vector<std::uint8_t>> data;
  };
  std::vector<Stored> storage_;
  std::vector<context::PageFile> table_;
};

// The program's two windows as its context describes them, with pages of the test's choice.
inline context::AppContext shell_context(std::span<const context::PageFile> pages,
                                         std::string main_page = "index.html",
                                         std::string overlay_page = "overlay.html") {
  context::AppContext context;
  context.product_name = "Halvet Lirra";
  context.version = SemVer{0, 2, 9, "", ""};
  std::random_device random;
  // Its own identifier per run: the single-instance socket is keyed by it.
  context.identifier = "com.halvet.lirra.test" + std::to_string(random());
  context.package_name = "halvet-lirra-test";

  context::WindowConfig main;
  main.label = "main";
  main.page = std::move(main_page);
  main.title = "Halvet Lirra";
  main.width = 500;
  main.height = 472;
  main.min_width = 440;
  main.min_height = 420;
  main.background = context::Rgba{0x0b, 0x0e, 0x14, 0xff};

  context::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.page = std::move(overlay_page);
  overlay.title = "Halvet Lirra — Status";
  overlay.width = 164;
  overlay.height = 52;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.resizable = false;
  overlay.maximizable = false;
  overlay.minimizable = false;
  overlay.focus_on_create = false;
  overlay.shadow = false;

  context.windows = {main, overlay};
  context.release_csp =
      "default-src 'self'; img-src 'self' data: blob: asset: http://asset.localhost "
      "https://asset.localhost; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; "
      "base-uri 'self'; frame-ancestors 'none'";
  context.grant.windows = {"main", "overlay"};
  context.grant.window_actions = {"show",      "hide",           "close",           "minimize",
                                  "set_focus", "start_dragging", "toggle_maximize", "is_visible",
                                  "outer_size"};
  context.pages = pages;
  return context;
}

struct Report {
  std::string window;  // label of the calling window
  Json data;
};

struct RecordedWindowEvent {
  std::string window;
  shell::WindowEvent::Kind kind;
  shell::Position position;
  bool on_main = false;
};

// Handlers that record every report and event. Answers: "report" and "ping" resolve with
// null, "echo" with its argument object; other names go to `answer` (when set), else they are
// not commands.
class ShellRecorder {
 public:
  std::function<bool(shell::App&, shell::PageCall&)> answer;
  std::function<void(shell::App&, const shell::WindowHandle&, shell::WindowEvent&)> window_event;
  std::function<Result<>(shell::App&)> setup;

  shell::Handlers handlers() {
    shell::Handlers handlers;
    handlers.invoke = [this](shell::App& app, shell::PageCall call) {
      const std::string label = call.window ? call.window->label() : "";
      {
        std::lock_guard lock(mutex_);
        if (call.name == "report") {
          reports_.push_back({label, Json::parse(call.args_json, nullptr, false)});
        }
        changed_.notify_all();
      }
      if (call.name == "report" || call.name == "ping") {
        call.respond(std::string("null"));
        return true;
      }
      if (call.name == "echo") {
        call.respond(call.args_json);
        return true;
      }
      return answer && answer(app, call);
    };
    handlers.setup = [this](shell::App& app) -> Result<> {
      {
        std::lock_guard lock(mutex_);
        ++setups_;
        setup_on_main_ = app.on_main_thread();
      }
      return setup ? setup(app) : Result<>();
    };
    handlers.on_window_event = [this](shell::App& app, const shell::WindowHandle& window,
                                      shell::WindowEvent& event) {
      if (window_event) window_event(app, window, event);
      std::lock_guard lock(mutex_);
      window_events_.push_back(
          {window ? window->label() : "", event.kind, event.position, app.on_main_thread()});
      changed_.notify_all();
    };
    handlers.on_run_event = [this](shell::App&, shell::RunEvent event) {
      std::lock_guard lock(mutex_);
      run_events_.push_back(event);
      changed_.notify_all();
    };
    return handlers;
  }

  // The first report of `step` (from `window`, when given) not taken yet.
  std::optional<Report> wait_report(const std::string& step, const std::string& window = "") {
    std::unique_lock lock(mutex_);
    std::optional<Report> found;
    changed_.wait_for(lock, kShellPatience, [&] {
      for (auto& report : reports_) {
        if (report.data.is_object() && report.data.value("step", "") == step &&
            (window.empty() || report.window == window)) {
          found = report;
          report.data["step"] = "(taken)";
          return true;
        }
      }
      return false;
    });
    return found;
  }

  bool wait_window_event(shell::WindowEvent::Kind kind, const std::string& window,
                         std::optional<shell::Position> position = std::nullopt) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kShellPatience, [&] {
      for (const auto& event : window_events_) {
        if (event.kind == kind && event.window == window &&
            (!position || event.position == *position)) {
          return true;
        }
      }
      return false;
    });
  }

  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<RecordedWindowEvent> window_events() const {
    std::lock_guard lock(mutex_);
    return window_events_;
  }
  std::vector<shell::RunEvent> run_events() const {
    std::lock_guard lock(mutex_);
    return run_events_;
  }
  int setups() const {
    std::lock_guard lock(mutex_);
    return setups_;
  }
  bool setup_on_main() const {
    std::lock_guard lock(mutex_);
    return setup_on_main_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  std::vector<RecordedWindowEvent> window_events_;
  std::vector<shell::RunEvent> run_events_;
  int setups_ = 0;
  bool setup_on_main_ = false;
};

// Runs the shell on this thread; `drive` runs on a thread of its own once the setup routine has
// run. When `drive` returns, the shell is told to exit with 0 (a driver that called exit itself
// decides the code).
inline int run_shell(const context::AppContext& context, shell::Handlers handlers,
                     std::function<void(shell::App&)> drive) {
  std::thread driver;
  auto setup = handlers.setup;
  handlers.setup = [&](shell::App& app) -> Result<> {
    auto done = setup ? setup(app) : Result<>();
    driver = std::thread([&app, &drive] {
      drive(app);
      app.exit(0);
    });
    return done;
  };
  std::string program = "gtk-shell-test";
  char* argv[] = {program.data(), nullptr};
  const int code = shell::gtk::run_app(context, std::move(handlers), 1, argv);
  if (driver.joinable()) driver.join();
  return code;
}

}  // namespace lirra::testing
