#pragma once

// The settings record. The web interface owns the settings and pushes the whole record; until it
// does, the back end runs on `Config::built_in()`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cues/cue_sound.h"
#include "playback/ducking_mode.h"
#include "util/json.h"
#include "util/result.h"

namespace lirra::audio {

enum class Mode { PushToTalk, Toggle, Continuous };
enum class OutputMode { Clipboard, Paste, Type };

std::string_view to_text(Mode value);
std::string_view to_text(OutputMode value);
std::string_view to_text(DuckingMode value);
std::string_view to_text(CueSound value);

struct Config {
  std::optional<std::string> device;  // microphone name; none = system default input
  Mode mode = Mode::Toggle;
  std::string language;
  OutputMode output = OutputMode::Paste;
  bool cleanup = true;
  float vad_sensitivity = 0.6f;  // kept as given; clamped only where it is used
  std::uint32_t silence_ms = 700;
  std::string model_id;
  bool hide_widget_when_idle = false;
  DuckingMode ducking = DuckingMode::Off;
  bool play_cues = true;
  float cue_volume = 1.0f;  // kept as given; the cue state holds a clamped copy
  CueSound cue_sound = CueSound::Glass;
  std::optional<std::string> cue_device;  // output for cues; none = system default output

  static Config built_in();

  // One compact JSON object with the fourteen keys in declaration order.
  std::string serialize() const;

  // Reads an object (or an array of the values in declaration order). Any violation rejects the
  // whole record with the reader's message; nothing is partly applied.
  static Result<Config> deserialize(const Json& value);

  bool operator==(const Config&) const = default;
};

}  // namespace lirra::audio
