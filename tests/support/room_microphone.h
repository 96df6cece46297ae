#pragma once

// A microphone that delivers at the pace its recording streams ask for, as a sound card's source
// does (the pipe source of PulseServer hands on each write as it comes, whatever a stream asks
// for): a null sink "room" whose monitor is remapped into the source "roommic", which is not a
// monitor, so the program takes it for a microphone. It becomes the server's default source.
// What is played into the room reaches the source unchanged: one stream at full volume in the
// source's own format (mono signed 16-bit at 16 kHz).
//
//   lirra::testing::PulseServer pulse;
//   lirra::testing::RoomMicrophone room(pulse);
//   room.play(lirra::testing::speak("hello"));   // heard in real time, from about now on
//   room.wait_until_played();
//   room.buffer_latencies();                      // the fragment each recording stream asked for
//
// Playing needs pacat (pulseaudio-utils, from scripts/setup).

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "pulse_server.h"
#include "test_support.h"

namespace lirra::testing {

inline constexpr const char* kRoomSink = "room";
inline constexpr const char* kRoomMic = "roommic";
inline constexpr const char* kRoomMicDescription = "Room Microphone";

class RoomMicrophone {
 public:
  explicit RoomMicrophone(PulseServer& server) : server_(server) {
    server_.pactl_ok({"load-module", "module-null-sink", "sink_name=" + std::string(kRoomSink),
                      "format=s16le", "rate=16000", "channels=1",
                      "sink_properties=device.description=Room"});
    server_.pactl_ok(
        {"load-module", "module-remap-source", "master=room.monitor",
         "source_name=" + std::string(kRoomMic), "channels=1",
         "source_properties=\"device.description='" + std::string(kRoomMicDescription) + "'\""});
    server_.pactl_ok({"set-default-source", kRoomMic});
  }
  RoomMicrophone(const RoomMicrophone&) = delete;
  RoomMicrophone& operator=(const RoomMicrophone&) = delete;

  // Plays `samples` into the room from now on, in real time, after those played before.
  void play(const std::vector<std::int16_t>& samples) {
    wait_until_played();
    const auto file = dir_.path() / ("sound-" + std::to_string(players_.size()) + ".raw");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
    // A long buffer: the player never asks the room for a latency of its own.
    players_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"pacat", "--playback", "--device=" + std::string(kRoomSink),
                                 "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                 "--latency-msec=500", "--client-name=room", file.string()}));
  }

  // Waits until everything played so far has been heard; false on time-out.
  bool wait_until_played(std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (auto& player : players_) {
      const auto left = deadline - std::chrono::steady_clock::now();
      player->wait(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!player->ended()) return false;
    }
    return true;
  }

  // "Buffer Latency" of each recording stream on the microphone, in microseconds, as pactl lists
  // them: the fragment the stream last asked for.
  std::vector<long> buffer_latencies() const {
    std::vector<long> out;
    const std::string listing = server_.pactl_ok({"list", "source-outputs"});
    const std::string mic_index = source_index();
    std::size_t at = 0;
    while ((at = listing.find("Source Output #", at)) != std::string::npos) {
      const std::size_t end = listing.find("Source Output #", at + 1);
      const std::string block = listing.substr(at, end - at);
      at = end == std::string::npos ? listing.size() : end;
      if (block.find("\tSource: " + mic_index + "\n") == std::string::npos) continue;
      const auto latency = block.find("Buffer Latency: ");
      if (latency == std::string::npos) continue;
      out.push_back(std::stol(block.substr(latency + 16)));
    }
    return out;
  }

 private:
  std::string source_index() const {
    const std::string sources = server_.pactl_ok({"list", "short", "sources"});
    std::size_t line = 0;
    while (line < sources.size()) {
      const std::size_t end = sources.find('\n', line);
      const std::string text = sources.substr(line, end - line);
      if (text.find("\t" + std::string(kRoomMic) + "\t") != std::string::npos) {
        return text.substr(0, text.find('\t'));
      }
      if (end == std::string::npos) break;
      line = end + 1;
    }
    return "";
  }

  PulseServer& server_;
  TempDir dir_;
  std::vector<std::unique_ptr<ChildProcess>> players_;
};

}  // namespace lirra::testing
