#pragma once

// What the keyboard adapters share: the refusals a caller reads, and a text read as the
// characters to type.

#include <string>
#include <string_view>

#include "util/result.h"
#include "util/utf8.h"

namespace lirra::platform::linux_adapters {

inline Failure invalid_input(const std::string& reason) {
  return fail("you tried to simulate invalid input: (" + reason + ")");
}

inline Failure no_layout_key() {
  return invalid_input(
      "Could not translate the character to the corresponding virtual-key code and shift state "
      "for the current keyboard");
}

// The characters of `utf8`; a text with a null byte, or one that is not UTF-8, is refused whole.
inline Result<std::u32string> characters_to_type(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) {
    return invalid_input("the text contained a null byte");
  }
  auto characters = decode_utf8(utf8);
  if (!characters) return invalid_input("the text was not valid UTF-8");
  return std::move(*characters);
}

}  // namespace lirra::platform::linux_adapters
