#pragma once

// A keyboard for tests: it types nothing and records every step in order. A chosen step can be
// made to fail, and creating a keyboard can fail too.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keyboard.h"

namespace lirra::platform {

// The input events the fakes saw, in order. A keyboard and a clipboard can share one, so a test
// sees the order across both.
class InputLog {
 public:
  void add(std::string event);
  std::vector<std::string> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Each keyboard logs "create" when it is made and "drop" when it goes; in between "text <utf8>",
// "press Control", "release Control", "click Enter", "click v" (a layout key, as its character)
// and, when it goes with keys still down, "release Control (drop)" for each.
class FakeKeyboardFactory : public KeyboardFactory {
 public:
  Result<std::unique_ptr<Keyboard>> create() override;

  // Set these before the fake is used.
  std::shared_ptr<InputLog> log = std::make_shared<InputLog>();
  std::string create_error;  // when set, create fails with it
  std::string failing_step;  // the step, as logged, that fails instead of happening
  std::string failure_description = "the fake keyboard refused";
};

}  // namespace lirra::platform
