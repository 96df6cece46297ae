/*
 * Turns a JSON value into the short phrase an error message shows: its kind, plus the value itself
 * for booleans, numbers and strings. A string is quoted and escaped so that control bytes stay
 * visible. invalid_type wraps that phrase in a failure message.
 */
#include "util/json_reader_messages.h"

#include <cstdio>

#include "util/json_text.h"

namespace lirra::json_text {

namespace {

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + json_text::plain_f64(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Every other type, binary included, is described as a byte array.
    default:
      return "byte array";
  }
}

Failure invalid_type(const Json& value, std::string_view expected) {
  return fail("invalid type: " + describe_value(value) + ", expected " + std::string(expected));
}

}  // namespace lirra::json_text
