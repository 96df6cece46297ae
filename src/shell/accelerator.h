#pragma once

// Accelerator texts such as "F4", "CommandOrControl+Shift+K" or "Alt+Space": modifiers joined by
// "+", then one key. Words are read without regard to case and may be padded with spaces.
// Modifiers: "CommandOrControl" and "CmdOrCtrl" (Control here), "Control"/"Ctrl", "Alt"/"Option",
// "Shift", and "Super", "Meta", "Command"/"Cmd" (all the logo key).

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace lirra::shell {

struct Accelerator {
  enum Modifier : std::uint8_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };
  std::uint8_t modifiers = 0;
  // The key by its canonical name: "A".."Z", "0".."9", "F1".."F24", "Space", "Enter", "Tab",
  // "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up", "Down",
  // "Left", "Right", punctuation such as "Minus" or "Comma" (also written "-", ","), and
  // "Numpad0".."Numpad9" (also "Num0".."Num9").
  std::string key;
  std::string text;  // as given

  bool operator==(const Accelerator& other) const {
    return modifiers == other.modifiers && key == other.key;
  }
};

// Fails, with the parser's explanation, for an unknown modifier or key, an empty part, or a text
// without exactly one key.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace lirra::shell
