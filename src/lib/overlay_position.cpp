/*
 * Turns the saved pill text "x,y" into a position. The whole text and each half are trimmed of
 * blanks, the text is split at the first comma, and each half must be a complete signed 32-bit
 * decimal.
 */
#include "lib/overlay_position.h"

#include <cstdint>

#include "audio/text_tidy.h"

namespace lirra {
namespace {

// A signed 32-bit decimal: an optional sign, then at least one ASCII digit, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Checking against 2^31 after every digit keeps the running value below 2^31 × 10 + 9, which
  // fits easily in 64 bits.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;  // the magnitude of INT32_MIN
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  // 2^31 is allowed only with a minus sign: "-2147483648" gives INT32_MIN, while "2147483648" is
  // refused.
  if (!negative && magnitude == kLimit) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace

std::optional<shell::Position> parse_overlay_position(std::string_view text) {
  text = audio::trim_white_space(text);
  const auto comma = text.find(',');
  // For "1,2,3", y receives "2,3", which parse_i32 refuses.
  if (comma == std::string_view::npos) return std::nullopt;
  const auto x = parse_i32(audio::trim_white_space(text.substr(0, comma)));
  const auto y = parse_i32(audio::trim_white_space(text.substr(comma + 1)));
  if (!x || !y) return std::nullopt;
  return shell::Position{*x, *y};
}

}  // namespace lirra
