// A small program on the GTK shell, for the tests that need a process of its own: a setup
// routine that fails, a first and a second launch, a restart, and a dashboard shown at start
// (for timing the start by hand). What happens is appended to a state file, one line each.
//
//   gtk-shell-probe <fail-setup|serve|restart|restart-updated|show> <state file> <identifier>
//                   [arguments...]
//
// "restart-updated" replaces its own executable file before it restarts, as an installed update
// does, and records whether the second start runs the new file.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "shell/gtk/gtk_shell.h"
#include "shell_harness.h"

namespace {

using lirra::Result;
using lirra::shell::App;
using lirra::shell::RunEvent;

void append(const std::string& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << "\n";
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) out += (out.empty() ? "" : "|") + arg;
  return out;
}

// A copy of the running program renamed over it: the same bytes in a new file.
bool replace_own_executable() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return false;
  const auto fresh = std::filesystem::path(self.string() + ".new");
  std::filesystem::copy_file(self, fresh, std::filesystem::copy_options::overwrite_existing, error);
  if (!error) std::filesystem::rename(fresh, self, error);
  return !error;
}

bool runs_a_deleted_file() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error || self.string().ends_with(" (deleted)");
}

int starts_recorded(const std::string& file) {
  std::ifstream in(file);
  int starts = 0;
  for (std::string line; std::getline(in, line);) starts += line.rfind("start", 0) == 0 ? 1 : 0;
  return starts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: gtk-shell-probe <mode> <state file> <identifier> [arguments...]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::string state = argv[2];
  const std::vector<std::string> args(argv, argv + argc);

  lirra::testing::TestPages pages;
  pages.add("/index.html", "text/html", "<!doctype html><title>probe</title><p>probe</p>");
  auto context = lirra::testing::shell_context(pages.table(), "index.html", "index.html");
  context.identifier = argv[3];

  lirra::shell::Handlers handlers;
  handlers.setup = [&](App& app) -> Result<> {
    if (mode == "fail-setup") return lirra::fail("no tray here");
    if (mode == "serve") append(state, "ready");
    if (mode == "show") (void)app.get_window("main")->show();
    if (mode == "restart") {
      const int start = starts_recorded(state) + 1;
      append(state, "start " + std::to_string(start) + (start > 1 ? " " + joined(args) : ""));
      if (start == 1) {
        app.restart();
      } else {
        app.exit(0);
      }
    }
    if (mode == "restart-updated") {
      const int start = starts_recorded(state) + 1;
      if (start == 1) {
        append(state, replace_own_executable() ? "start 1 replaced" : "start 1 not replaced");
        app.restart();
      } else {
        append(state, std::string("start 2 ") + (runs_a_deleted_file() ? "old" : "new"));
        app.exit(0);
      }
    }
    return {};
  };
  handlers.on_second_instance = [&](App& app, const std::vector<std::string>& launch,
                                    const std::string&) {
    append(state, "second " + joined(launch));
    app.exit(0);
  };
  handlers.on_run_event = [&](App&, RunEvent event) {
    if (event == RunEvent::Exit) append(state, "exit");
  };
  return lirra::shell::gtk::run_app(context, std::move(handlers), argc, argv);
}
