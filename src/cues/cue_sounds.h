#pragma once

// The four cue sounds, built into the program as complete WAV files (16-bit PCM, 44,100 Hz, the
// canonical 44-byte header). The bytes are generated at build time by tools/synth_cues.cpp and
// are constant for the life of the process; the views never dangle.

#include <cstdint>
#include <span>

namespace lirra::cues {

std::span<const std::uint8_t> glass_start_wav();  // 2 channels, 18,963 frames
std::span<const std::uint8_t> glass_stop_wav();   // 2 channels, 19,845 frames
std::span<const std::uint8_t> click_start_wav();  // 1 channel, 3,969 frames
std::span<const std::uint8_t> click_stop_wav();   // 1 channel, 3,969 frames

}  // namespace lirra::cues
