/*
 * Checks the audio path from captured samples to an upload. resample_to_16k converts a Segment of
 * float samples at any rate to 16 kHz by linear interpolation. build_wav packs the result as
 * 16-bit PCM behind a header of kWavHeaderSize bytes, and build_multipart_body wraps that file in
 * a form body. The helpers read fields and samples back out of the built bytes, so lengths and
 * values can be checked number by number.
 */
#include "audio/transcription_request.h"
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace lirra::audio {
namespace {

// Reads a little-endian 32-bit value: byte k is shifted left by 8*k, so the bytes 01 02 00 00 read
// as 0x0201 = 513.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    // The cast to unsigned char first keeps a byte above 0x7f from sign-extending into the higher
    // bits.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + k])) << (8 * k);
  }
  return value;
}

std::vector<std::int16_t> pcm_of(const std::string& wav) {
  std::vector<std::int16_t> samples;
  // Samples are read two bytes at a time, low byte first; at + 1 < size drops a trailing odd byte.
  for (std::size_t at = kWavHeaderSize; at + 1 < wav.size(); at += 2) {
    const auto low = static_cast<unsigned char>(wav[at]);
    const auto high = static_cast<unsigned char>(wav[at + 1]);
    // Going through uint16_t lets a high byte of 0x80 or more give a negative sample; for example,
    // low 0x00 and high 0xff give -256.
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8))));
  }
  return samples;
}

std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t k = 0; k < count; ++k) {
    // A sawtooth from -0.5 up to 0.495 in steps of 0.005, restarting every 200 samples, so
    // neighbouring values differ and interpolation errors show.
    samples[k] = static_cast<float>(k % 200) / 200.0f - 0.5f;
  }
  return samples;
}

TEST(Wav, HeaderIsTheFixedPcmLayout) {
  const std::string wav = build_wav(std::vector<float>{0.0f, 1.0f});
  // The explicit length 44 is needed because the literal contains zero bytes, which would
  // otherwise end the string.
  const std::string expected_header(
      "RIFF\x28\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00"
      "\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
      "data\x04\x00\x00\x00",
      44);
  // Two samples give 4 data bytes after the 44-byte header, 48 bytes in all.
  ASSERT_EQ(wav.size(), 48u);
  EXPECT_EQ(wav.substr(0, 44), expected_header);
  EXPECT_EQ(wav.substr(44), std::string("\x00\x00\xff\x7f", 4));
}

TEST(Wav, OneSecondAtAnyRateBecomesSixteenKilohertz) {
  struct Case {
    std::uint32_t rate;
    std::size_t input;
    std::size_t output;
  };
  // 48000 and 44100 samples at their rates become 16000, 8000 samples double to 16000, one 8 kHz
  // sample becomes 2, and an empty segment stays empty.
  for (const Case c : {Case{48000, 48000, 16000}, Case{44100, 44100, 16000},
                       Case{8000, 8000, 16000}, Case{8000, 1, 2}, Case{48000, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.input) + " samples");
    const audio::Segment segment{ramp(c.input), c.rate};
    const std::vector<float> resampled = resample_to_16k(segment);
    const std::string wav = build_wav(resampled);

    ASSERT_EQ(resampled.size(), c.output);
    EXPECT_EQ(wav.size(), kWavHeaderSize + 2 * c.output);
    EXPECT_EQ(u32_at(wav, 40), 2 * c.output) << "data size";
    // The RIFF size is 36 plus the data size; for one second of output that is 36 + 32000 = 32036.
    EXPECT_EQ(u32_at(wav, 4), 36 + 2 * c.output) << "RIFF size";
    if (c.rate == 8000) {
      // When upsampling runs past the last input, the last value is repeated instead of
      // interpolated toward anything.
      EXPECT_EQ(resampled.back(), segment.samples.back()) << "the last sample is held";
    }
  }
}

TEST(Wav, InterpolatesBetweenNeighbours) {
  const audio::Segment at_8k{{0.0f, 1.0f, -1.0f}, 8000};
  // Doubling 8 kHz inserts midpoints: 0, 0.5, 1, then 0 halfway between 1 and -1, then -1, and the
  // final -1 holds the last sample.
  EXPECT_EQ(resample_to_16k(at_8k), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f, -1.0f, -1.0f}));

  const audio::Segment at_48k{ramp(30), 48000};
  // At 48 kHz each output lands exactly on every third input, so the values match exactly without
  // interpolation.
  const std::vector<float> every_third = resample_to_16k(at_48k);
  ASSERT_EQ(every_third.size(), 10u);
  for (std::size_t j = 0; j < every_third.size(); ++j)
    EXPECT_EQ(every_third[j], at_48k.samples[3 * j]);
}

TEST(Wav, SixteenKilohertzPassesUnchanged) {
  const audio::Segment segment{ramp(1000), 16000};
  const std::vector<float> resampled = resample_to_16k(segment);
  EXPECT_EQ(resampled, segment.samples);

  const std::vector<std::int16_t> pcm = pcm_of(build_wav(resampled));
  ASSERT_EQ(pcm.size(), segment.samples.size());
  for (std::size_t k = 0; k < pcm.size(); ++k) {
    // Scaling is by 32767 and truncates toward zero, which the float-to-int16_t cast reproduces.
    EXPECT_EQ(pcm[k], static_cast<std::int16_t>(segment.samples[k] * 32767.0f));
  }
}

TEST(Wav, SamplesAreClampedScaledAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values above 1 or below -1 clamp to plus or minus 32767, NaN becomes 0, and 0.5 * 32767 =
  // 16383.5 truncates to 16383.
  const audio::Segment segment{{1.5f, 1.0f, 0.5f, -1.0f, -3.0f, nan, -0.5f, 0.0f}, 16000};
  EXPECT_EQ(pcm_of(build_wav(resample_to_16k(segment))),
            (std::vector<std::int16_t>{32767, 32767, 16383, -32767, -32767, 0, -16383, 0}));
}

// One text field of the form body: its leading boundary line, CRLF line ends and a blank line
// before the value.
std::string text_part(const std::string& name, const std::string& value) {
  return "------dvaoyymxtqhXjmlDnauxypd8l2i8n\r\nContent-Disposition: form-data; name=\"" + name +
         "\"\r\n\r\n" + value + "\r\n";
}

TEST(Multipart, BodyIsByteExactWithTheLanguageOnlyWhenSet) {
  const std::string wav("RIFF\x00\x01wav", 9);
  const std::string head = text_part("response_format", "text") + text_part("temperature", "0.0");
  const std::string file_part =
      "------dvaoyymxtqhXjmlDnauxypd8l2i8n\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      wav + "\r\n------dvaoyymxtqhXjmlDnauxypd8l2i8n--\r\n";

  struct Case {
    std::string language;
    std::string expected;
  };
  // The language field goes between temperature and the file unless the language is empty or
  // exactly "auto"; the match is case-sensitive and untrimmed, so "Auto" and " de " are sent as
  // given.
  for (const Case& c : {Case{"en", head + text_part("language", "en") + file_part},
                        Case{"Auto", head + text_part("language", "Auto") + file_part},
                        Case{" de ", head + text_part("language", " de ") + file_part},
                        Case{"auto", head + file_part}, Case{"", head + file_part}}) {
    SCOPED_TRACE("language \"" + c.language + "\"");
    EXPECT_EQ(build_multipart_body(wav, c.language), c.expected);
  }
}

}  // namespace
}  // namespace lirra::audio
