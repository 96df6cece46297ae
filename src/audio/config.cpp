/*
 * Converts the settings record to and from JSON. The enum text tables are indexed by enum
 * position, and both `to_text` and `read_enum` rely on that. One table of fourteen field readers,
 * in declaration order, serves both input forms: an object matched by key, or an array read by
 * position. Every reader returns its first error, and the whole read stops there, so a partly read
 * `Config` is never returned. `serialize` writes the same fourteen keys in the same order.
 */
#include "audio/config.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "util/json_reader_messages.h"
#include "util/json_text.h"

namespace lirra::audio {
namespace {

// The text order must match the enum declarations, because a variant's index is its enum value:
// `Mode::Continuous` is index 2, "continuous".
constexpr std::array<std::string_view, 3> kModeTexts = {"push_to_talk", "toggle", "continuous"};
constexpr std::array<std::string_view, 3> kOutputTexts = {"clipboard", "paste", "type"};
constexpr std::array<std::string_view, 3> kDuckingTexts = {"off", "mute", "duck"};
constexpr std::array<std::string_view, 2> kCueSoundTexts = {"glass", "click"};

Failure invalid_value(const std::string& what, std::string_view expected) {
  return fail("invalid value: " + what + ", expected " + std::string(expected));
}

template <std::size_t N>
Failure unknown_variant(const std::string& text, const std::array<std::string_view, N>& variants) {
  std::string expected;
  // Two variants give "`glass` or `click`"; three give "one of `off`, `mute`, `duck`".
  if constexpr (N == 2) {
    expected = "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) expected += ", ";
      expected += "`" + std::string(variants[i]) + "`";
    }
  }
  return fail("unknown variant `" + text + "`, expected " + expected);
}

// An enumeration is its text, or an object whose single key is the text (with a null value).
template <class Enum, std::size_t N>
Result<Enum> read_enum(const Json& value, const std::array<std::string_view, N>& variants) {
  const std::string* text = nullptr;
  const Json* content = nullptr;  // the object form's value
  if (value.is_string()) {
    text = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // An object with zero keys, or with two or more, is rejected before its key is looked at.
    if (value.size() != 1) return invalid_value("map", "map with a single key");
    const auto entry = value.items().begin();
    text = &entry.key();
    content = &entry.value();
  } else {
    return json_text::invalid_type(value, "string or map");
  }
  // The text is judged before the object form's value.
  for (std::size_t i = 0; i < N; ++i) {
    if (*text != variants[i]) continue;
    // {"toggle": null} is accepted and {"toggle": 1} is rejected as not a unit. An unknown key
    // text is reported even when its value is also wrong, because the value is only checked for a
    // matching text.
    if (content != nullptr && !content->is_null()) {
      return json_text::invalid_type(*content, "unit");
    }
    return static_cast<Enum>(i);
  }
  return unknown_variant(*text, variants);
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return json_text::invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return json_text::invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_string(value);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(text).value());
}

// Any JSON number, rounded to the nearest 32-bit float; too large a magnitude becomes infinite.
Result<float> read_f32(const Json& value) {
  // Integers convert to the nearest float, so large ones lose precision but are accepted.
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  if (!value.is_number_float()) return json_text::invalid_type(value, "f32");
  const double d = value.get<double>();
  // Halfway between FLT_MAX and the next power of two rounds (to even) away to infinity.
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(d) >= kOverflow) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    return d > 0 ? kInfinity : -kInfinity;
  }
  return static_cast<float>(d);
}

Result<std::uint32_t> read_u32(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // 4294967296 is rejected with "invalid value: integer `4294967296`, expected u32".
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return invalid_value("integer `" + std::to_string(n) + "`", "u32");
    }
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // A negative integer such as -1 is rejected; unsigned JSON numbers are handled in the branch
    // above.
    if (n < 0) return invalid_value("integer `" + std::to_string(n) + "`", "u32");
    return static_cast<std::uint32_t>(n);
  }
  return json_text::invalid_type(value, "u32");
}

template <class T, class Read>
Result<> assign(T& field, const Json& value, Read read) {
  // The field is written only when the read succeeds; on failure it keeps its previous value.
  auto result = read(value);
  if (!result) return fail(result.error());
  field = std::move(result).value();
  return {};
}

struct Field {
  std::string_view key;
  bool required;  // in the object form; the array form requires the first eight
  std::function<Result<>(const Json&, Config&)> read;
};

// The table is built once, on the first call. Its order is the array form's element order, and the
// first eight entries are the ones the array form requires.
const std::array<Field, 14>& fields() {
  static const std::array<Field, 14> table = {{
      {"device", false,
       [](const Json& v, Config& c) { return assign(c.device, v, read_optional_string); }},
      {"mode", true,
       [](const Json& v, Config& c) {
         return assign(c.mode, v, [](const Json& j) { return read_enum<Mode>(j, kModeTexts); });
       }},
      {"language", true,
       [](const Json& v, Config& c) { return assign(c.language, v, read_string); }},
      {"output", true,
       [](const Json& v, Config& c) {
         return assign(c.output, v,
                       [](const Json& j) { return read_enum<OutputMode>(j, kOutputTexts); });
       }},
      {"cleanup", true, [](const Json& v, Config& c) { return assign(c.cleanup, v, read_bool); }},
      {"vadSensitivity", true,
       [](const Json& v, Config& c) { return assign(c.vad_sensitivity, v, read_f32); }},
      {"silenceMs", true,
       [](const Json& v, Config& c) { return assign(c.silence_ms, v, read_u32); }},
      {"modelId", true,
       [](const Json& v, Config& c) { return assign(c.model_id, v, read_string); }},
      {"hideWidgetWhenIdle", false,
       [](const Json& v, Config& c) { return assign(c.hide_widget_when_idle, v, read_bool); }},
      {"ducking", false,
       [](const Json& v, Config& c) {
         return assign(c.ducking, v,
                       [](const Json& j) { return read_enum<DuckingMode>(j, kDuckingTexts); });
       }},
      {"playCues", false,
       [](const Json& v, Config& c) { return assign(c.play_cues, v, read_bool); }},
      {"cueVolume", false,
       [](const Json& v, Config& c) { return assign(c.cue_volume, v, read_f32); }},
      {"cueSound", false,
       [](const Json& v, Config& c) {
         return assign(c.cue_sound, v,
                       [](const Json& j) { return read_enum<CueSound>(j, kCueSoundTexts); });
       }},
      {"cueDevice", false,
       [](const Json& v, Config& c) { return assign(c.cue_device, v, read_optional_string); }},
  }};
  return table;
}

constexpr std::size_t kRequiredInArray = 8;

Result<Config> read_object(const Json& object) {
  Config config;  // the optional keys keep their defaults
  // Indexed in parallel with `fields()`, so a required field is known to be present by its table
  // position.
  std::array<bool, 14> seen{};
  // Keys that match no field are skipped without error. Reading stops at the first value that
  // fails.
  for (const auto& [key, value] : object.items()) {
    for (std::size_t i = 0; i < fields().size(); ++i) {
      if (fields()[i].key != key) continue;
      if (auto read = fields()[i].read(value, config); !read) return fail(read.error());
      seen[i] = true;
    }
  }
  // Missing fields are checked only after every present key has been read, and the first one
  // missing in table order is the one reported.
  for (std::size_t i = 0; i < fields().size(); ++i) {
    if (fields()[i].required && !seen[i]) {
      return fail("missing field `" + std::string(fields()[i].key) + "`");
    }
  }
  return config;
}

Result<Config> read_array(const Json& array) {
  Config config;  // the optional keys keep their defaults
  // Up to fourteen elements are read before the length is judged, so a bad value is reported
  // before a bad length. With 7 elements, seven values are read and then the record fails with
  // "invalid length 7". With 15 elements, fourteen are read and then the record fails with
  // "expected fewer elements in array".
  const std::size_t count = std::min(array.size(), fields().size());
  for (std::size_t i = 0; i < count; ++i) {
    if (auto read = fields()[i].read(array[i], config); !read) return fail(read.error());
  }
  if (count < kRequiredInArray) {
    return fail("invalid length " + std::to_string(count) +
                ", expected struct Config with 14 elements");
  }
  if (array.size() > fields().size()) {
    return fail("invalid length " + std::to_string(array.size()) +
                ", expected fewer elements in array");
  }
  return config;
}

}  // namespace

std::string_view to_text(Mode value) { return kModeTexts[static_cast<std::size_t>(value)]; }
std::string_view to_text(OutputMode value) { return kOutputTexts[static_cast<std::size_t>(value)]; }
std::string_view to_text(DuckingMode value) {
  return kDuckingTexts[static_cast<std::size_t>(value)];
}
std::string_view to_text(CueSound value) { return kCueSoundTexts[static_cast<std::size_t>(value)]; }

// Only the language and model are set here; every other field keeps its member default, for
// example toggle mode and 700 ms of silence.
Config Config::built_in() {
  Config config;
  config.language = "en";
  config.model_id = "base.en";
  return config;
}

std::string Config::serialize() const {
  auto text = [](auto value) { return json_text::quote(to_text(value)); };
  auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };
  std::string out = "{";
  out += "\"device\":" + json_text::quote_or_null(device);
  out += ",\"mode\":" + text(mode);
  out += ",\"language\":" + json_text::quote(language);
  out += ",\"output\":" + text(output);
  out += ",\"cleanup\":" + boolean(cleanup);
  out += ",\"vadSensitivity\":" + json_text::number_f32(vad_sensitivity);
  out += ",\"silenceMs\":" + std::to_string(silence_ms);
  out += ",\"modelId\":" + json_text::quote(model_id);
  out += ",\"hideWidgetWhenIdle\":" + boolean(hide_widget_when_idle);
  out += ",\"ducking\":" + text(ducking);
  out += ",\"playCues\":" + boolean(play_cues);
  out += ",\"cueVolume\":" + json_text::number_f32(cue_volume);
  out += ",\"cueSound\":" + text(cue_sound);
  out += ",\"cueDevice\":" + json_text::quote_or_null(cue_device);
  return out + "}";
}

// Objects and arrays are the only accepted forms; any other JSON value fails with an invalid-type
// message.
Result<Config> Config::deserialize(const Json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return json_text::invalid_type(value, "struct Config");
}

}  // namespace lirra::audio
