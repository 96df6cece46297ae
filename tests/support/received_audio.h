#pragma once

// What the speech server was sent, as the test speech server records it (--record-dir), and how
// it compares with the speech that the microphone was fed:
//
//   auto wavs = lirra::testing::received_wavs(record_dir);  // the requests that carried a WAV
//   wavs[0].rate; wavs[0].seconds();                        // its header and its length
//   lirra::testing::likeness(said, wavs[0].samples);        // 1 for the same sound, ~0 for another
//
// Only requests with a file part count: the server also records its readiness probes, which
// carry no body.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace lirra::testing {

struct ReceivedWav {
  std::string file;  // the recorded request it came in
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::vector<std::int16_t> samples;

  double seconds() const { return rate == 0 ? 0 : static_cast<double>(samples.size()) / rate; }
};

namespace detail {

template <class T>
T little_endian_at(std::string_view bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |=
        static_cast<T>(static_cast<T>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i));
  }
  return value;
}

// The WAV file in the part named "file" of a multipart body; none when the body has no such
// part or its file is no RIFF/WAVE file with a "fmt " and a "data" chunk.
inline std::optional<ReceivedWav> wav_in_body(const std::string& body) {
  const auto part = body.find("name=\"file\"");
  if (part == std::string::npos) return std::nullopt;
  const auto start = body.find("\r\n\r\n", part);
  if (start == std::string::npos) return std::nullopt;
  const std::string_view wav = std::string_view(body).substr(start + 4);
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") {
    return std::nullopt;
  }
  ReceivedWav out;
  bool has_format = false;
  for (std::size_t chunk = 12; chunk + 8 <= wav.size();) {
    const std::string_view id = wav.substr(chunk, 4);
    const auto size = little_endian_at<std::uint32_t>(wav, chunk + 4);
    const std::size_t data = chunk + 8;
    if (id == "fmt " && size >= 16 && data + 16 <= wav.size()) {
      out.format = little_endian_at<std::uint16_t>(wav, data);
      out.channels = little_endian_at<std::uint16_t>(wav, data + 2);
      out.rate = little_endian_at<std::uint32_t>(wav, data + 4);
      out.bits = little_endian_at<std::uint16_t>(wav, data + 14);
      has_format = true;
    } else if (id == "data" && has_format) {
      // The data chunk runs to its announced size; the multipart closing line follows it.
      if (data + size > wav.size()) return std::nullopt;
      out.samples.resize(size / 2);
      for (std::size_t i = 0; i < out.samples.size(); ++i) {
        out.samples[i] =
            static_cast<std::int16_t>(little_endian_at<std::uint16_t>(wav, data + 2 * i));
      }
      return out;
    }
    chunk = data + size + (size & 1);
  }
  return std::nullopt;
}

// The first sample whose size reaches a tenth of the loudest one: where the sound begins.
inline std::size_t onset(const std::vector<std::int16_t>& samples) {
  int peak = 0;
  for (const auto sample : samples) peak = std::max(peak, std::abs(static_cast<int>(sample)));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(static_cast<int>(samples[i])) * 10 >= peak) return i;
  }
  return 0;
}

inline double energy(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (const auto sample : samples) sum += static_cast<double>(sample) * sample;
  return sum;
}

}  // namespace detail

// The WAV files of the recorded requests in `folder`, in the order the server received them.
inline std::vector<ReceivedWav> received_wavs(const std::filesystem::path& folder) {
  std::set<std::filesystem::path> bodies;  // request-NNNN.body sorts by number
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".body") bodies.insert(entry.path());
  }
  std::vector<ReceivedWav> out;
  for (const auto& body : bodies) {
    if (auto wav = detail::wav_in_body(read_file(body))) {
      wav->file = body.filename().string();
      out.push_back(std::move(*wav));
    }
  }
  return out;
}

// The normalised cross-correlation of `heard` against `said` at the best alignment: 1 when
// `heard` holds `said` unchanged (whatever silence surrounds it), near 0 for an unrelated sound.
// The alignment is looked for within `search` samples of where the two sounds begin.
inline double likeness(const std::vector<std::int16_t>& said,
                       const std::vector<std::int16_t>& heard, std::size_t search = 1600) {
  const double norm = std::sqrt(detail::energy(said) * detail::energy(heard));
  if (norm == 0) return 0;
  const auto expected =
      static_cast<long>(detail::onset(heard)) - static_cast<long>(detail::onset(said));
  const auto range = static_cast<long>(search);
  double best = 0;
  for (long lag = expected - range; lag <= expected + range; ++lag) {
    // heard[i + lag] against said[i]
    const long first = std::max(0L, -lag);
    const long last =
        std::min(static_cast<long>(said.size()), static_cast<long>(heard.size()) - lag);
    double sum = 0;
    for (long i = first; i < last; ++i) {
      sum += static_cast<double>(said[static_cast<std::size_t>(i)]) *
             heard[static_cast<std::size_t>(i + lag)];
    }
    best = std::max(best, sum / norm);
  }
  return best;
}

}  // namespace lirra::testing
