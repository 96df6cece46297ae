#pragma once

#include <cstdint>
#include <vector>

#include "util/channel.h"

namespace lirra::audio {

// One finished phrase: mono samples at the rate the capture loop used when it cut the phrase.
struct Segment {
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
};

using PhraseSender = Sender<Segment>;
using PhraseReceiver = Receiver<Segment>;

}  // namespace lirra::audio
