#pragma once

// What every fuzz target shares: the input as text, and a check that ends the run with a message
// (an abort is what libFuzzer keeps as a crash).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace lirra::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace lirra::fuzz
