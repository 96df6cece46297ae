#pragma once

// Synthetic keyboard input into the focused window.

#include <memory>
#include <string_view>

#include "util/result.h"

namespace lirra::platform {

enum class Key { Control, Enter, Tab };
enum class Direction { Press, Release, Click };

// Created for one delivery; when it goes away it releases every key it still holds down.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Types UTF-8 text in order: a line feed as an Enter click, a tab as a Tab click, every other
  // character as itself, also one that the current layout has no key for. A text containing NUL
  // is refused whole with "you tried to simulate invalid input: (the text contained a null byte)".
  virtual Result<> text(std::string_view utf8) = 0;
  virtual Result<> key(Key key, Direction direction) = 0;
  // The key that gives `character` in the current layout; a layout without one fails with "you
  // tried to simulate invalid input: (Could not translate the character to the corresponding
  // virtual-key code and shift state for the current keyboard)".
  virtual Result<> layout_key(char32_t character, Direction direction) = 0;
};

class KeyboardFactory {
 public:
  virtual ~KeyboardFactory() = default;
  virtual Result<std::unique_ptr<Keyboard>> create() = 0;
};

}  // namespace lirra::platform
