#pragma once

// The desktop shell as the rest of the program sees it: windows looked up by label, work handed
// to the main thread, events to every page and state looked up by type. The GTK implementation
// lives in shell/gtk; tests use shell/fake.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/state_registry.h"
#include "util/result.h"

namespace lirra::shell {

// A handle to one window. Copies refer to the same window. Window operations belong on the main
// thread; a query made from another thread waits for the main thread's answer.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  // Moves the window to the top of the always-on-top band without moving, resizing or
  // activating it, so the focus stays where the user left it.
  virtual Result<> raise_topmost_without_activation() = 0;
};

using WindowHandle = std::shared_ptr<Window>;

class App {
 public:
  virtual ~App() = default;

  virtual WindowHandle get_window(std::string_view label) = 0;

  // On the main thread `job` runs at once; from any other thread it is queued to the event loop
  // and run there in the order queued.
  virtual Result<> run_on_main(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;

  // Sends `event` with its JSON payload text to every page.
  virtual Result<> emit(std::string_view event, std::string payload_json) = 0;

  // The per-user folder of this application (the user's roaming data folder joined with the
  // application identifier); it may not exist yet.
  virtual Result<std::filesystem::path> data_dir() = 0;

  StateRegistry& state() { return state_; }

 private:
  StateRegistry state_;
};

}  // namespace lirra::shell
