/*
 * Keeps the last text written to the clipboard for tests, and counts every write attempt under a
 * mutex.
 */
#include "platform/fake/fake_clipboard.h"

namespace lirra::platform {

ClipboardWrite FakeClipboard::set_text(std::string_view utf8) {
  {
    std::lock_guard lock(mutex_);
    // The count goes up even on Busy or Failed, so with busy_answers 2 the third attempt is the
    // first to go on.
    if (++attempts_ <= busy_answers) return ClipboardWrite::Busy;
    if (failing) return ClipboardWrite::Failed;
    text_ = std::string(utf8);
  }
  log->add("clipboard " + std::string(utf8));
  return ClipboardWrite::Done;
}

int FakeClipboard::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

std::optional<std::string> FakeClipboard::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace lirra::platform
