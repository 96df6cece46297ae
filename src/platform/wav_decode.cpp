/*
 * Decodes a RIFF/WAVE file held in memory into a DecodedSound of 16-bit linear PCM samples.
 * decode_wav walks the chunks after the 12-byte header, reads channel count and sample rate from
 * the "fmt " chunk, and returns as soon as it has copied the "data" chunk, which must come after
 * the format. The helpers read little-endian fields and four-byte tags at offsets the caller has
 * already checked against the buffer's size.
 */
#include <cstring>

#include "platform/audio_output.h"

namespace lirra::platform {
namespace {

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

bool tag_at(std::span<const std::uint8_t> bytes, std::size_t offset, const char* tag) {
  return std::memcmp(bytes.data() + offset, tag, 4) == 0;
}

}  // namespace

Result<DecodedSound> decode_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) {
    return fail("not a RIFF/WAVE file");
  }
  DecodedSound sound;
  bool have_format = false;
  std::size_t offset = 12;
  while (offset + 8 <= bytes.size()) {
    const std::uint32_t size = u32_at(bytes, offset + 4);
    const std::size_t body = offset + 8;
    // The size is compared against what is left of the file rather than added to body, so a huge
    // chunk size cannot overflow. The loop condition keeps body within bytes.size().
    if (size > bytes.size() - body) return fail("a WAV chunk runs past the end of the file");
    if (tag_at(bytes, offset, "fmt ")) {
      if (size < 16) return fail("the WAV format chunk is too short");
      const std::uint16_t encoding = u16_at(bytes, body);
      sound.channels = u16_at(bytes, body + 2);
      sound.sample_rate = u32_at(bytes, body + 4);
      const std::uint16_t bits = u16_at(bytes, body + 14);
      if (encoding != 1 || bits != 16)
        return fail("only 16-bit linear PCM WAV files are supported");
      if (sound.channels == 0 || sound.sample_rate == 0) return fail("the WAV format is empty");
      have_format = true;
    } else if (tag_at(bytes, offset, "data")) {
      if (!have_format) return fail("the WAV data comes before its format");
      // An odd data size drops its last byte: 7 bytes give 3 samples.
      sound.samples.resize(size / 2);
      for (std::size_t i = 0; i < sound.samples.size(); ++i) {
        sound.samples[i] = static_cast<std::int16_t>(u16_at(bytes, body + 2 * i));
      }
      return sound;
    }
    offset = body + size + (size & 1);  // chunks are padded to even sizes
  }
  return fail("the WAV file has no data");
}

}  // namespace lirra::platform
