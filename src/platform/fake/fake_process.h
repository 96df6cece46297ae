#pragma once

// A process launcher for tests: it starts nothing and records what it was asked to do.

#include <mutex>
#include <vector>

#include "platform/process.h"

namespace lirra::platform {

class FakeProcessLauncher : public ProcessLauncher {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<ProcessSpec> started;
    std::vector<int> killed;
    std::vector<std::string> killed_by_name;
  };

  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& launch) override;
  void kill_all_named(std::string_view name) override;

  // When set, every start fails with this text.
  std::string start_error;
  std::shared_ptr<Log> log = std::make_shared<Log>();

 private:
  int next_pid_ = 1000;
};

}  // namespace lirra::platform
