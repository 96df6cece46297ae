#pragma once

// The X clipboard as another application reads it, on the display that DISPLAY names:
//
//   lirra::testing::read_clipboard();  // what xclip reads from the CLIPBOARD selection
//
// xclip is given 20 s: a selection owner that never answers makes an empty text, not a hung test.

#include <cstdio>
#include <memory>
#include <string>

namespace lirra::testing {

inline std::string read_clipboard() {
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      ::popen("timeout 20 xclip -o -selection clipboard 2>/dev/null", "r"), ::pclose);
  if (!pipe) return "<popen failed>";
  std::string text;
  char chunk[256];
  while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe.get())) {
    text.append(chunk, got);
  }
  return text;
}

}  // namespace lirra::testing
