/*
 * Decodes and encodes UTF-8. classify_lead reads a lead byte's sequence length, its value bits and
 * the allowed range of its second byte. decode_utf8 checks that range and the continuation bytes,
 * then builds the code point six bits at a time. Any bad byte rejects the whole input. append_utf8
 * writes the reverse form.
 */
#include "util/utf8.h"

namespace lirra {
namespace {

// The length of the sequence a lead byte starts, the value bits it carries, and the range its
// second byte must lie in. Bounding the second byte is what rules out overlong forms, surrogates
// and values past U+10FFFF without decoding first.
struct LeadByte {
  int length;
  unsigned char bits;
  unsigned char second_min;
  unsigned char second_max;
};

LeadByte classify_lead(unsigned char lead) {
  // Bytes 0x80 to 0xC1 (continuation bytes and overlong two-byte leads) and bytes from 0xF5 up
  // fall through to length 0.
  if (lead < 0x80) return {1, lead, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, static_cast<unsigned char>(lead & 0x1F), 0x80, 0xBF};
  const auto bits3 = static_cast<unsigned char>(lead & 0x0F);
  // After 0xE0, a second byte below 0xA0 would encode a value that fits in two bytes.
  if (lead == 0xE0) return {3, bits3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, bits3, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, bits3, 0x80, 0xBF};
  const auto bits4 = static_cast<unsigned char>(lead & 0x07);
  if (lead == 0xF0) return {4, bits4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, bits4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, bits4, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0, 0, 0};
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const LeadByte lead = classify_lead(static_cast<unsigned char>(utf8[pos]));
    if (lead.length == 0) return std::nullopt;
    const auto length = static_cast<std::size_t>(lead.length);
    // A sequence cut short by the end of the input fails instead of reading past it.
    if (utf8.size() - pos < length) return std::nullopt;
    char32_t value = lead.bits;
    if (length > 1) {
      const auto second = static_cast<unsigned char>(utf8[pos + 1]);
      if (second < lead.second_min || second > lead.second_max) return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[pos + k]);
      if (next < 0x80 || next > 0xBF) return std::nullopt;
      // For E2 82 AC, the lead bits are 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) |
      // 0x2C = 0x20AC.
      value = (value << 6) | (next & 0x3Fu);
    }
    out.push_back(value);
    pos += length;
  }
  return out;
}

// Picks the byte count by range. U+20AC is below 0x10000, so it takes three bytes: 0xE0 | 0x2,
// 0x80 | 0x02 and 0x80 | 0x2C, that is, E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace lirra
