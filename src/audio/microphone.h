#pragma once

// The microphone while listening is on: the supervisor thread opens the configured input,
// reopens it after stream errors, setting changes and the return of a missing named device, and
// the stream's callbacks turn every device buffer into a mono chunk for the capture loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/shared_state.h"
#include "platform/audio_input.h"
#include "shell/shell.h"
#include "util/channel.h"

namespace lirra::audio {

// Mono 32-bit float samples of one device buffer, at the rate of the stream that produced it.
using Chunk = std::vector<float>;
using ChunkSender = Sender<Chunk>;
using ChunkReceiver = Receiver<Chunk>;

// The outcome of the first opening: the stream's sample rate in Hz, or why it failed.
using MicReady = std::variant<std::uint32_t, std::string>;

struct SupervisorTimings {
  std::chrono::milliseconds monitor_interval{150};
  // How often the device list is read again while the default device stands in for a named one.
  std::chrono::milliseconds relist_interval{2000};
  // A failed reopening is retried after `retry_steps` sleeps of `retry_step`, checking the stop
  // flag before each.
  std::chrono::milliseconds retry_step{100};
  int retry_steps = 10;
};

// The body of the supervisor thread. Ends when it sees `stop`, or after reporting a failed first
// opening on `ready`; it sends at most one message on `ready` in its life.
void stream_supervisor(shell::App& app, platform::AudioInput& input, ChunkSender chunks,
                       Sender<MicReady> ready, std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<SharedState> shared, SupervisorTimings timings = {});

// Data callbacks, one per accepted sample format: each sends one chunk per buffer (also an empty
// one) and drops it when the capture loop has gone. They run on the audio input's thread, once
// per device buffer: the chunk channel is their only link to the program, and they allocate only
// the chunk and, for 16-bit formats, the converted buffer.
void on_samples_f32(const ChunkSender& chunks, std::uint16_t channels,
                    std::span<const float> buffer);
void on_samples_u16(const ChunkSender& chunks, std::uint16_t channels,
                    std::span<const std::uint16_t> buffer);
void on_samples_i16(const ChunkSender& chunks, std::uint16_t channels,
                    std::span<const std::int16_t> buffer);

// The error callback: marks the stream as failed for the supervisor and writes one line to
// standard error. The stream keeps running until the supervisor drops it.
void on_stream_error(SharedState& shared, const std::string& error);

// One sample per group of `channels` interleaved samples, the mean of the group; a partial last
// group is divided by the full channel count too. Fewer than two channels: a copy.
std::vector<float> downmix(std::span<const float> samples, std::uint16_t channels);

}  // namespace lirra::audio
