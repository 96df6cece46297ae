/*
 * Records process requests for tests and starts nothing. Each start adds its spec to the shared
 * Log and returns a FakeChild with the next pid, counting up from 1000; that child's kill_and_wait
 * adds its pid to Log::killed.
 */
#include "platform/fake/fake_process.h"

namespace lirra::platform {
namespace {

class FakeChild : public ChildProcess {
 public:
  FakeChild(int pid, std::shared_ptr<FakeProcessLauncher::Log> log)
      : pid_(pid), log_(std::move(log)) {}
  int pid() const override { return pid_; }
  void kill_and_wait() override {
    std::lock_guard lock(log_->mutex);
    log_->killed.push_back(pid_);
  }
  bool exited() override { return false; }  // a fake server runs until it is killed

 private:
  int pid_;
  std::shared_ptr<FakeProcessLauncher::Log> log_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> FakeProcessLauncher::start(const ProcessSpec& launch) {
  // A failing start records nothing and uses up no pid.
  if (!start_error.empty()) return fail(start_error);
  std::lock_guard lock(log->mutex);
  log->started.push_back(launch);
  return std::unique_ptr<ChildProcess>(std::make_unique<FakeChild>(next_pid_++, log));
}

void FakeProcessLauncher::kill_all_named(std::string_view name) {
  std::lock_guard lock(log->mutex);
  log->killed_by_name.emplace_back(name);
}

}  // namespace lirra::platform
