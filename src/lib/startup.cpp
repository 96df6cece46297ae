#include "lib/startup.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "audio/controller.h"
#include "commands/dispatcher.h"
#include "engine/engine.h"
#include "lib/setup.h"
#include "lib/tray.h"
#include "lib/window_events.h"
#include "util/fatal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define LIRRA_LEAK_CHECK 1
#endif

namespace lirra {
namespace {

constexpr std::size_t kContextStackSize = std::size_t{8} << 20;
constexpr const char* kBackgroundFlag = "--background";

class ThreadAttributes {
 public:
  ThreadAttributes() : ok_(pthread_attr_init(&attributes_) == 0) {}
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool set_stack_size(std::size_t bytes) {
    return ok_ && pthread_attr_setstacksize(&attributes_, bytes) == 0;
  }
  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_{};
  bool ok_;
};

void* build_context_into(void* slot) {
  static_cast<std::optional<context::AppContext>*>(slot)->emplace(context::build_context());
  return nullptr;
}

// The generated context is one long routine with a large frame; it gets a stack to match.
context::AppContext build_context_on_large_stack() {
  constexpr const char* kNoThread = "unable to create thread with 8MiB stack";
  ThreadAttributes attributes;
  if (!attributes.set_stack_size(kContextStackSize)) fatal_exit(kNoThread);
  std::optional<context::AppContext> context;
  pthread_t thread{};
  if (pthread_create(&thread, attributes.get(), build_context_into, &context) != 0)
    fatal_exit(kNoThread);
  pthread_join(thread, nullptr);
  return std::move(*context);
}

shell::Handlers program_handlers(platform::Platform ports) {
  shell::Handlers handlers;
  handlers.on_second_instance = on_second_instance;
  handlers.on_shortcut = audio::on_global_shortcut;
  handlers.on_menu_event = on_overlay_menu_event;
  handlers.invoke = commands::invoke_handler;
  handlers.setup = [ports = std::move(ports)](shell::App& app) { return setup_app(app, ports); };
  handlers.on_window_event = on_window_event;
  handlers.on_run_event = on_run_event;
  return handlers;
}

// The way out once the exit path has done its work. Threads that live for the process (the
// transcription worker, the keep-on-top watcher, downloads, cues, the runtime's tasks) may still be
// in the middle of a call, say a paste through the X connection; exit() would run the program's
// and the libraries' global destructors under them, and a library torn down beneath a thread
// that is using it crashes the process at its very end. So the process ends here at once, its
// output flushed, as it does when the last thread is gone.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
#if LIRRA_LEAK_CHECK
  // The leak check that exit() would have run.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace

void run(const ShellRunner& run_shell, platform::Platform ports) {
  shell::Handlers handlers = program_handlers(std::move(ports));
  const context::AppContext context = build_context_on_large_stack();
  int exit_code = EXIT_FAILURE;
  // The shell throws when it cannot build the application from the context.
  try {
    exit_code = run_shell(context, std::move(handlers));
  } catch (const std::exception& error) {
    fatal_exit(std::string("error while building Halvet Lirra: ") + error.what());
  }
  end_process(exit_code);
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  if (const auto capture = app.state().try_get<audio::Capture>()) capture->stop_listening();
  if (const auto engine = app.state().try_get<Engine>()) shutdown_engine(*engine);
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
  if (std::ranges::find(args, kBackgroundFlag) != args.end()) return;
  show_main_window(app);
}

}  // namespace lirra
