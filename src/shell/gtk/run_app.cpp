// The shell's frame: one running copy, the GTK start with the X11 backend, the application and
// its loop, and the way out (exit code or restart).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/single_instance.h"
#include "util/no_destructor.h"

#if LIRRA_AUTOMATION
#include "shell/gtk/automation.h"
#endif

namespace lirra::shell::gtk {
namespace {

int build_failure(const context::AppContext& context, const std::string& description) {
  std::fputs((build_error(context, description) + "\n").c_str(), stderr);
  return 1;
}

std::string current_folder() {
  std::error_code error;
  const auto folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

// The window-system toolkit, once per process: with the X11 backend only (global shortcuts,
// window placement and synthetic input need X11; on Wayland this is XWayland).
bool start_gtk(const context::AppContext& context) {
  static std::once_flag configured;
  std::call_once(configured, [&] {
    if (g_get_prgname() == nullptr) g_set_prgname(context.package_name.c_str());
    g_set_application_name(context.product_name.c_str());
    gdk_set_allowed_backends("x11");
    // GDK probes GL when it opens the display, to offer GL-capable visuals; without direct
    // rendering that loads and starts Mesa's software GL for nothing (the shell uses no GL of
    // GDK's), some 25 ms of every start. A GDK_GL of the user's own is left as it is.
    if (!display_renders_directly()) g_setenv("GDK_GL", "disable", FALSE);
    // WebKit's monitor of the system's memory reads /proc/meminfo and the cgroup's memory files
    // a byte per call, once a second, for as long as the program runs: some 150 system calls a
    // second in a program that is meant to sleep all day. Without it the web process does not
    // read all of its own memory map every 30 s either. Both only ever ask the web process to
    // drop caches, when the system runs short or the process grows past a third of the
    // machine's memory (of 3 GB at most), and these two small pages keep next to nothing in
    // them.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  });
  return gtk_init_check(nullptr, nullptr) != 0;
}

// Read at start-up: once an update has replaced the file, /proc/self/exe names the old,
// deleted program, and a restart through it would run the old version again.
std::string own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("/proc/self/exe") : path.string();
}

// Starts the program anew in this process, with its original command line.
int restart_program(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(executable.c_str(), argv.data());
  std::fprintf(stderr, "cannot start the program again: %s\n", std::strerror(errno));
  return 1;
}

#if LIRRA_AUTOMATION
std::unique_ptr<AutomationServer> start_automation(GtkApp& app) {
  const char* path = std::getenv("LIRRA_AUTOMATION_SOCKET");
  if (path == nullptr || path[0] == '\0') return nullptr;
  auto server = AutomationServer::start(app, path);
  if (!server) {
    std::fprintf(stderr, "automation socket: %s\n", server.error().c_str());
    return nullptr;
  }
  AutomationServer* raw = server.value().get();
  app.set_event_observer(
      [raw](const std::string& event, const std::string& payload) { raw->event(event, payload); });
  return std::move(server).value();
}
#endif

// Threads that outlive the event loop (the transcription worker, the keep-on-top watcher,
// downloads, cue threads and the runtime's tasks) use the application until the process ends, so
// it is never destroyed; the loop's own ending has already released the windows and shortcuts.
GtkApp& process_app(std::shared_ptr<const context::AppContext> context, Handlers handlers,
                    const std::string& executable) {
  static NoDestructor<std::vector<std::unique_ptr<GtkApp>>> apps;
  return *apps.get().emplace_back(
      std::make_unique<GtkApp>(std::move(context), std::move(handlers), executable));
}

}  // namespace

int run_app(const context::AppContext& context, Handlers handlers, int argc, char** argv,
            std::function<std::vector<std::string>()> platform_notes) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string executable = own_executable();
  auto shared_context = std::make_shared<context::AppContext>(context);
  bool restart = false;
  int code = 0;
  {
    GtkApp& app = process_app(shared_context, std::move(handlers), executable);
    // Watched from the start: a signal that comes before the loop runs, or while the setup
    // routine does, waits for the loop and then takes the way out like any other.
    app.watch_exit_signals();
    // First of all: a second copy hands over and ends before it builds anything.
    auto claimed =
        SingleInstance::claim(context.identifier, args, current_folder(),
                              [&app](std::vector<std::string> launch_args, std::string cwd) {
                                if (app.handlers().on_second_instance) {
                                  app.handlers().on_second_instance(app, launch_args, cwd);
                                }
                              });
    if (!claimed) return build_failure(context, claimed.error());
    if (!claimed.value()) std::exit(0);
    const std::unique_ptr<SingleInstance> instance = std::move(claimed).value();
    app.state().manage(shared_context);
    app.set_platform_notes(std::move(platform_notes));
    if (!start_gtk(context)) return build_failure(context, "cannot open the X display");
#if LIRRA_AUTOMATION
    auto automation = start_automation(app);
    app.stop_with_loop([&app, &automation] {
      app.set_event_observer(nullptr);
      automation.reset();
    });
#endif
    code = app.run();
    restart = app.restart_requested();
  }
  if (restart) return restart_program(executable, args);
  return code;
}

}  // namespace lirra::shell::gtk
