#pragma once

// A clipboard for tests: it keeps the text it was given and can answer Busy a number of times
// first, or Failed.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.h"
#include "platform/fake/fake_keyboard.h"

namespace lirra::platform {

// A successful write logs "clipboard <utf8>".
class FakeClipboard : public Clipboard {
 public:
  ClipboardWrite set_text(std::string_view utf8) override;

  // Set these before the fake is used.
  std::shared_ptr<InputLog> log = std::make_shared<InputLog>();
  int busy_answers = 0;  // the first this many attempts answer Busy
  bool failing = false;  // every attempt past those answers Failed

  int attempts() const;
  std::optional<std::string> text() const;

 private:
  mutable std::mutex mutex_;
  int attempts_ = 0;
  std::optional<std::string> text_;
};

}  // namespace lirra::platform
