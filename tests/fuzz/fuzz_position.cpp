// The pill position file, whatever it holds: a position it accepts is two 32-bit integers, and
// writing that position back (as the program writes the file) reads to the same position.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "lib/overlay_position.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lirra;
  const auto position = parse_overlay_position(fuzz::text_of(data, size));
  if (!position) return 0;
  const std::string written = std::to_string(position->x) + "," + std::to_string(position->y);
  const auto again = parse_overlay_position(written);
  fuzz::check(again.has_value(), "a written position reads back");
  fuzz::check(again->x == position->x && again->y == position->y, "to the same position");
  return 0;
}
