#pragma once

// Helpers for plain text.

#include <string_view>

namespace lirra {

// `text` without the spaces and tabs around it.
inline std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace lirra
