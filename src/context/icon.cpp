/*
 * Builds the 16 by 16 window icon from the character grid above, turning each character into four
 * RGBA bytes, row by row from top to bottom. A compile-time check makes sure every row has exactly
 * 16 characters, so the bytes produced always match width times height.
 */
#include "context/icon.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "context/context.h"

namespace lirra::context {
namespace {

// The window icon, one character per pixel: 'o' orange, 'h' its highlight, '.' transparent.
constexpr std::size_t kIconSide = 16;
constexpr std::array<std::string_view, kIconSide> kMicrophone = {
    "................",  //
    "......oooo......",  //
    ".....oohooo.....",  //
    ".....oohooo.....",  //
    ".....oohooo.....",  //
    "...o.oohooo.o...",  //
    "...o.oooooo.o...",  //
    "...o.oooooo.o...",  //
    "...o..oooo..o...",  //
    "....o......o....",  //
    ".....oooooo.....",  //
    ".......oo.......",  //
    ".......oo.......",  //
    ".......oo.......",  //
    ".....oooooo.....",  //
    "................",  //
};

// A row of any other length fails the static_assert below at compile time.
constexpr bool rows_are_square() {
  for (const auto row : kMicrophone) {
    if (row.size() != kIconSide) return false;
  }
  return true;
}
static_assert(rows_are_square(), "every icon row holds one character per pixel");

}  // namespace

shell::Icon microphone_icon() {
  shell::Icon icon;
  icon.width = kIconSide;
  icon.height = kIconSide;
  // 16 × 16 pixels × 4 bytes = 1024 bytes, reserved up front so the inserts never reallocate.
  icon.rgba.reserve(kIconSide * kIconSide * 4);
  for (const auto row : kMicrophone) {
    for (const char pixel : row) {
      // Any character other than 'o' and 'h' stays all zero, so it is fully transparent.
      Rgba colour{0, 0, 0, 0};
      if (pixel == 'o') colour = {0xf5, 0x82, 0x1f, 0xff};
      if (pixel == 'h') colour = {0xff, 0xc0, 0x7a, 0xff};
      // Pixel (column, row) starts at byte (row × 16 + column) × 4. For example, row 1, column 6
      // starts at byte 88.
      icon.rgba.insert(icon.rgba.end(), {colour.r, colour.g, colour.b, colour.a});
    }
  }
  return icon;
}

}  // namespace lirra::context
