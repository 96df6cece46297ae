#pragma once

// A program that a test (or a bench program) starts and owns: started at construction with the
// test's environment, ended and reaped at destruction, so that no child outlives its test.
//
//   lirra::testing::ChildProcess bus({"dbus-daemon", "--session", "--nofork"},
//                                    {.output = log, .errors = log});  // both to one file
//   lirra::testing::ChildProcess probe({program, "serve"}, {.output = out, .errors = err});
//   probe.wait();          // its exit code; -1 when a signal ended it or it still runs
//   probe.signal_number(); // the signal that ended it, once waited for
//
// The program is a path or a name looked up on PATH. Its standard output and error go where the
// options say (by default: where the test's go). At the end it gets `end_signal` (SIGKILL unless
// the options say otherwise) and, when that does not end it within `end_grace`, SIGKILL.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lirra::testing {

struct ChildOptions {
  // Files that standard output and standard error are appended to; empty: the test's own.
  std::filesystem::path output{};
  std::filesystem::path errors{};
  // Standard input; empty: the test's own.
  std::filesystem::path input{};
  // Descriptors of this process handed to the child under another number: {ours, the child's}.
  std::vector<std::pair<int, int>> descriptors{};
  // The whole environment ("NAME=value"); none: the test's own.
  std::optional<std::vector<std::string>> environment{};
  // It leads a process group of its own, as a shell with job control starts a command: what the
  // terminal sends (Ctrl+C, a hang-up) goes to that group, the process and its children alike.
  bool own_group = false;
  int end_signal = SIGKILL;
  std::chrono::milliseconds end_grace{10'000};
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess() { end(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code, or -1 when the process did not exit normally or still runs after `patience`.
  int wait(std::chrono::milliseconds patience = std::chrono::seconds(60));
  // Whether it has ended (and has been reaped), without waiting.
  bool ended() {
    wait(std::chrono::milliseconds(0));
    return waited_;
  }
  // The signal that ended it, 0 when it exited or has not been waited for.
  int signal_number() const { return signal_; }

  // Sends the end signal, waits the grace for the process to end and kills it when it has not.
  void end();

 private:
  pid_t pid_ = -1;
  int end_signal_ = SIGKILL;
  std::chrono::milliseconds end_grace_;
  bool waited_ = false;
  int code_ = -1;
  int signal_ = 0;
};

// Runs a program to its end (no shell) and gives what it wrote to standard output; standard error
// stays the test's.
struct CommandResult {
  int status = -1;  // the exit code, -1 when it could not run or a signal ended it
  std::string out;
};
CommandResult run_command(const std::vector<std::string>& argv);

}  // namespace lirra::testing
