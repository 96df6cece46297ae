#pragma once

// The system clipboard, for Unicode text.

#include <string>
#include <string_view>

namespace lirra::platform {

enum class ClipboardWrite {
  Done,
  Busy,    // another party holds the clipboard; trying again may work
  Failed,  // the text could not be placed
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts `utf8` on the clipboard so that it stays available after the call returns. Safe to call
  // from any thread.
  virtual ClipboardWrite set_text(std::string_view utf8) = 0;
};

}  // namespace lirra::platform
