/*
 * Tests Config's JSON writer and reader. serialize writes fourteen keys in a fixed order and
 * prints floats as their shortest round-trip text. deserialize accepts an object or a positional
 * array, requires seven keys, gives the rest defaults and ignores unknown keys. Its errors are
 * compared as exact strings, so any change to their wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/config.h"
#include "util/json_text.h"

namespace lirra {
namespace {

// The exact built-in text: key order, null for an unset device or cue device, and a trailing ".0"
// on whole floats.
constexpr const char* kBuiltInText =
    R"({"device":null,"mode":"toggle","language":"en","output":"paste","cleanup":true,)"
    R"("vadSensitivity":0.6,"silenceMs":700,"modelId":"base.en","hideWidgetWhenIdle":false,)"
    R"("ducking":"off","playCues":true,"cueVolume":1.0,"cueSound":"glass","cueDevice":null})";

// The seven keys deserialize insists on; their values differ from the built-in ones, so read
// values can be told apart from defaults.
Json required_keys() {
  return Json::parse(R"({"mode":"continuous","language":"de","output":"type","cleanup":false,
                         "vadSensitivity":0.25,"silenceMs":1200,"modelId":"small"})");
}

// Turns the result into one string, either "accepted" or the error message, so each case is a
// single comparison.
std::string rejection(const Json& value) {
  auto config = audio::Config::deserialize(value);
  return config ? "accepted" : config.error();
}

Json with(Json record, const std::string& key, Json value) {
  record[key] = std::move(value);
  return record;
}

TEST(ConfigWriter, BuiltInRecordIsWrittenExactly) {
  EXPECT_EQ(audio::Config::built_in().serialize(), kBuiltInText);
}

// Quotes, non-ASCII text and newlines are written back with the same escaping, silenceMs keeps the
// largest u32, and a cueVolume above 1 or below 0 passes unchanged because the reader applies no
// range check.
TEST(ConfigWriter, FullRecordRoundTripsThroughTheReader) {
  const std::string text =
      R"({"device":"USB \"Mic\" ü","mode":"push_to_talk","language":"auto","output":"clipboard",)"
      R"("cleanup":false,"vadSensitivity":0.35,"silenceMs":4294967295,"modelId":"large-v3",)"
      R"("hideWidgetWhenIdle":true,"ducking":"duck","playCues":false,"cueVolume":1.5,)"
      R"("cueSound":"click","cueDevice":"Speakers\n2"})";
  auto config = audio::Config::deserialize(Json::parse(text));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config.value().serialize(), text);

  auto negative = audio::Config::deserialize(with(required_keys(), "cueVolume", -0.2));
  ASSERT_TRUE(negative);
  EXPECT_NE(negative.value().serialize().find(R"("cueVolume":-0.2,)"), std::string::npos);
}

// Each float is written as the shortest text that reads back to the same float. 0.1f + 0.2f rounds
// to the float nearest 0.3, so it prints "0.3". Exponents carry no plus sign or padding, and NaN
// and infinity become null because JSON has no such numbers.
TEST(ConfigWriter, FloatsAreShortestRoundTripText) {
  const std::pair<float, const char*> cases[] = {
      {0.6f, "0.6"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.2f, "-0.2"},
      {100.0f, "100.0"},
      {0.001f, "0.001"},
      {1e-7f, "1e-7"},
      {1.5e20f, "1.5e20"},
      {0.1f + 0.2f, "0.3"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_text::number_f32(value), text) << value;
}

TEST(ConfigReader, OptionalKeysTakeTheirDefaults) {
  auto config = audio::Config::deserialize(required_keys());
  ASSERT_TRUE(config) << config.error();
  const audio::Config& c = config.value();
  EXPECT_EQ(c.device, std::nullopt);
  EXPECT_FALSE(c.hide_widget_when_idle);
  EXPECT_EQ(c.ducking, DuckingMode::Off);
  EXPECT_TRUE(c.play_cues);
  EXPECT_EQ(c.cue_volume, 1.0f);
  EXPECT_EQ(c.cue_sound, CueSound::Glass);
  EXPECT_EQ(c.cue_device, std::nullopt);
  EXPECT_EQ(c.mode, audio::Mode::Continuous);
  EXPECT_EQ(c.silence_ms, 1200u);
  EXPECT_EQ(c.vad_sensitivity, 0.25f);
}

// The reported key is the first missing one in declaration order, whatever order they were removed
// in: removing modelId and mode reports mode.
TEST(ConfigReader, NamesTheFirstMissingKeyInDeclarationOrder) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"mode", "language", "output", "cleanup", "vadSensitivity", "silenceMs", "modelId"}, "mode"},
      {{"modelId", "mode"}, "mode"},
      {{"language", "silenceMs"}, "language"},
      {{"output"}, "output"},
      {{"cleanup", "modelId"}, "cleanup"},
      {{"vadSensitivity"}, "vadSensitivity"},
      {{"silenceMs", "modelId"}, "silenceMs"},
      {{"modelId"}, "modelId"},
  };
  for (const auto& [removed, first] : cases) {
    Json record = required_keys();
    for (const auto& key : removed) record.erase(key);
    EXPECT_EQ(rejection(record), "missing field `" + std::string(first) + "`");
  }
  // Keys match exactly, letter case included.
  Json renamed = required_keys();
  renamed.erase("mode");
  renamed["Mode"] = "toggle";
  EXPECT_EQ(rejection(renamed), "missing field `mode`");
}

// Variant texts must match exactly, case and separator included; cueSound, with only two options,
// words its error as "expected X or Y".
TEST(ConfigReader, EnumerationsAcceptOnlyTheirExactTexts) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"mode", "Toggle",
       "unknown variant `Toggle`, expected one of `push_to_talk`, `toggle`, `continuous`"},
      {"mode", "push-to-talk",
       "unknown variant `push-to-talk`, expected one of `push_to_talk`, `toggle`, `continuous`"},
      {"output", "Paste", "unknown variant `Paste`, expected one of `clipboard`, `paste`, `type`"},
      {"ducking", "lower", "unknown variant `lower`, expected one of `off`, `mute`, `duck`"},
      {"cueSound", "Glass", "unknown variant `Glass`, expected `glass` or `click`"},
      {"cueSound", "", "unknown variant ``, expected `glass` or `click`"},
  };
  for (const auto& [key, text, message] : cases) {
    EXPECT_EQ(rejection(with(required_keys(), key, text)), message) << key << " " << text;
  }
  // The object form: its single key is the text, judged before the value, which must be null.
  Json object_form = required_keys();
  object_form["mode"] = Json::parse(R"({"toggle":null})");
  auto read = audio::Config::deserialize(object_form);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().mode, audio::Mode::Toggle);
  object_form["mode"] = Json::parse(R"({"Toggle":1})");
  EXPECT_EQ(rejection(object_form),
            "unknown variant `Toggle`, expected one of `push_to_talk`, `toggle`, `continuous`");
  object_form["mode"] = Json::parse(R"({"toggle":1})");
  EXPECT_EQ(rejection(object_form), "invalid type: integer `1`, expected unit");
}

// Whole numbers written as floats are refused; "7e2" is reported as 700.0 because it parses as a
// float. -1 and 4294967296 have the right type but fall outside u32, so they get "invalid value";
// 0 and 4294967295 are the accepted bounds.
TEST(ConfigReader, SilenceIsAWholeNumberThatFitsIn32Bits) {
  const std::pair<const char*, const char*> cases[] = {
      {"700.5", "invalid type: floating point `700.5`, expected u32"},
      {"700.0", "invalid type: floating point `700.0`, expected u32"},
      {"7e2", "invalid type: floating point `700.0`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"\"700\"", "invalid type: string \"700\", expected u32"},
      {"0", "accepted"},
      {"4294967295", "accepted"},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(rejection(with(required_keys(), "silenceMs", Json::parse(value))), message) << value;
  }
}

// mode and ducking expect "string or map" because they take both forms; the record itself must be
// an object or an array.
TEST(ConfigReader, ValuesOfTheWrongTypeAreRejected) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"cleanup", "\"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"playCues", "1", "invalid type: integer `1`, expected a boolean"},
      {"language", "5", "invalid type: integer `5`, expected a string"},
      {"modelId", "null", "invalid type: null, expected a string"},
      {"device", "[\"mic\"]", "invalid type: sequence, expected a string"},
      {"cueDevice", "{}", "invalid type: map, expected a string"},
      {"vadSensitivity", "\"0.5\"", "invalid type: string \"0.5\", expected f32"},
      {"cueVolume", "true", "invalid type: boolean `true`, expected f32"},
      {"mode", "null", "invalid type: null, expected string or map"},
      {"ducking", "2", "invalid type: integer `2`, expected string or map"},
  };
  for (const auto& [key, value, message] : cases) {
    EXPECT_EQ(rejection(with(required_keys(), key, Json::parse(value))), message) << key;
  }
  EXPECT_EQ(rejection(Json("config")), "invalid type: string \"config\", expected struct Config");
  EXPECT_EQ(rejection(Json()), "invalid type: null, expected struct Config");
}

// An integer becomes the equal float, and 1e300 overflows to infinity, which is accepted and
// written back as null.
TEST(ConfigReader, NumbersOfEitherKindBecomeTheNearestFloat) {
  auto config = audio::Config::deserialize(
      with(with(required_keys(), "vadSensitivity", 1), "cueVolume", Json::parse("1e300")));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config.value().vad_sensitivity, 1.0f);
  EXPECT_TRUE(std::isinf(config.value().cue_volume));
  EXPECT_NE(config.value().serialize().find(R"("cueVolume":null)"), std::string::npos);
}

// Names that differ only in case or spelling, such as MODE or silence_ms, are ignored, so the
// result equals a record of the required keys alone.
TEST(ConfigReader, KeysOutsideTheFourteenAreIgnoredWhateverTheirValue) {
  Json record = required_keys();
  record["MODE"] = nullptr;
  record["silence_ms"] = -5;
  record["theme"] = Json::parse(R"({"dark":[1,2,{"x":null}]})");
  record["cueVolumes"] = "loud";
  auto config = audio::Config::deserialize(record);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config.value(), audio::Config::deserialize(required_keys()).value());
}

// The first eight positions, device through modelId, are required and the last six are optional.
// Fifteen values fail on length, seven fail naming the fourteen-element struct, and positional
// values are checked like object values.
TEST(ConfigReader, ArrayFormNeedsEightValuesAndTakesAtMostFourteen) {
  const std::string eight = R"(["Mic","toggle","en","paste",true,0.5,700,"base.en")";
  auto short_form = audio::Config::deserialize(Json::parse(eight + "]"));
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form.value().device, "Mic");
  EXPECT_EQ(short_form.value().cue_sound, CueSound::Glass);

  const std::string fourteen = eight + R"(,true,"mute",false,0.5,"click",null)";
  auto full = audio::Config::deserialize(Json::parse(fourteen + "]"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full.value().ducking, DuckingMode::Mute);
  EXPECT_EQ(full.value().cue_sound, CueSound::Click);
  EXPECT_TRUE(full.value().hide_widget_when_idle);

  EXPECT_EQ(rejection(Json::parse(fourteen + ",1]")),
            "invalid length 15, expected fewer elements in array");
  EXPECT_EQ(rejection(Json::parse(R"([null,"toggle","en","paste",true,0.5,700])")),
            "invalid length 7, expected struct Config with 14 elements");
  EXPECT_EQ(rejection(Json::parse(R"([null,"Toggle","en","paste",true,0.5,700,"x"])")),
            "unknown variant `Toggle`, expected one of `push_to_talk`, `toggle`, `continuous`");
}

}  // namespace
}  // namespace lirra
