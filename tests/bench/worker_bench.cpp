// What the worker does to a phrase before the request goes out: resampling to 16 kHz, the WAV
// file and the multipart body, for the longest phrase the capture loop hands over (30 s).

#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/transcription_request.h"
#include "audio/wav.h"

namespace lirra::audio {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kPhraseSeconds = 30.0;

audio::Segment speech_like_phrase() {
  audio::Segment segment{std::vector<float>(static_cast<std::size_t>(kRate * kPhraseSeconds)),
                         kRate};
  for (std::size_t k = 0; k < segment.samples.size(); ++k) {
    const double t = static_cast<double>(k) / kRate;
    segment.samples[k] = static_cast<float>(0.6 * std::sin(2.0 * 3.14159265 * 220.0 * t) +
                                            0.3 * std::sin(2.0 * 3.14159265 * 1830.0 * t));
  }
  return segment;
}

void BM_PreparePhrase(benchmark::State& state) {
  const audio::Segment phrase = speech_like_phrase();
  for (auto _ : state) {
    const std::string wav = build_wav(resample_to_16k(phrase));
    std::string body = build_multipart_body(wav, "en");
    benchmark::DoNotOptimize(body.data());
    benchmark::ClobberMemory();
  }
  // Seconds of audio per second of work: how many times faster than real time.
  state.counters["x_realtime"] =
      benchmark::Counter(kPhraseSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PreparePhrase)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lirra::audio

BENCHMARK_MAIN();
