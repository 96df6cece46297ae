#include "audio/text_tidy.h"

#include <array>

#include "util/utf8.h"

namespace lirra::audio {
namespace {

// The White_Space characters beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte length of the white-space character that starts at `pos`, or 0 for any other.
// A lead byte never follows inside a character, so matching at any byte boundary is safe.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (is_ascii_white_space(text[pos])) return 1;
  if (static_cast<unsigned char>(text[pos]) < 0xC2) return 0;
  const std::string_view rest = text.substr(pos);
  for (std::string_view space : kWideWhiteSpace) {
    if (rest.starts_with(space)) return space.size();
  }
  return 0;
}

// The byte length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (white_space_at(text, end - length) == length) return length;
  }
  return 0;
}

std::string remove_bracketed(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t depth = 0;
  for (char c : text) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      kept.push_back(c);
    }
  }
  return kept;
}

std::string collapse_white_space(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const std::size_t space = white_space_at(text, pos); space > 0) {
      pending_space = !joined.empty();
      pos += space;
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.push_back(text[pos++]);
  }
  return joined;
}

}  // namespace

std::string clean_up(std::string_view text) { return collapse_white_space(remove_bracketed(text)); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t space = white_space_at(text, begin);
    if (space == 0) break;
    begin += space;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t space = white_space_before(text, end);
    if (space == 0) break;
    end -= space;
  }
  return text.substr(begin, end - begin);
}

std::string tidy_transcript(std::string_view text, bool cleanup) {
  return cleanup ? clean_up(text) : std::string(trim_white_space(text));
}

}  // namespace lirra::audio
