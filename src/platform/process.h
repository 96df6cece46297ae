#pragma once

// Child processes: start a program hidden from the user in a folder of its own, end it, and end
// leftovers of an earlier run by executable name.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace lirra::platform {

struct ProcessSpec {
  std::filesystem::path program;
  std::filesystem::path working_dir;
  std::vector<std::string> args;  // without the program itself
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Kills the process (a process that already ended is no error) and waits, without a time
  // limit, until it is gone.
  virtual void kill_and_wait() = 0;
  // Whether the process has ended by itself; an ended one is reaped here.
  virtual bool exited() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `launch.program` with its standard streams inherited; the failure text is the system's.
  virtual Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& launch) = 0;
  // Ends every process of the current user whose executable is named `name`.
  virtual void kill_all_named(std::string_view name) = 0;
};

}  // namespace lirra::platform
