/*
 * Formats strings and floats as exact text. shortest_decimal splits a float's shortest round-trip
 * scientific form into a sign, a digit string and an exponent. number_f32 and plain_f64 place the
 * decimal point from those parts. quote and quote_or_null rely on the JSON library's dump.
 */
#include "util/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "util/json.h"

namespace lirra::json_text {
namespace {

// A finite value as `digits` x 10^`exponent`, `digits` being the shortest round-trip digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <class Float>
Decimal shortest_decimal(Float value) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 64 characters hold every float and double in scientific form
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

  Decimal decimal;
  if (!text.empty() && text.front() == '-') {
    decimal.negative = true;
    text.remove_prefix(1);
  }
  const auto e_pos = text.find('e');
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') decimal.digits.push_back(c);
  }
  int scientific_exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  // For 1.5, to_chars gives "1.5e+00": the digits are "15" and the scientific exponent is 0, so
  // the exponent is 0 - 2 + 1 = -1, that is, 15 x 10^-1.
  decimal.exponent = scientific_exponent - static_cast<int>(decimal.digits.size()) + 1;
  return decimal;
}

}  // namespace

std::string quote(std::string_view utf8) {
  // Dumps compactly, keeps non-ASCII characters as they are, and replaces invalid UTF-8 with
  // U+FFFD instead of throwing.
  return Json(std::string(utf8)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string quote_or_null(const std::optional<std::string>& value) {
  return value ? quote(*value) : "null";
}

std::string number_f32(float value) {
  if (!std::isfinite(value)) return "null";
  const Decimal d = shortest_decimal(value);
  const int length = static_cast<int>(d.digits.size());
  const int k = d.exponent;
  const int kk = length + k;  // 10^(kk-1) <= |value| < 10^kk

  std::string out = d.negative ? "-" : "";
  // Whole values with up to 13 digits before the point: 1000 has the digits "1" and k = 3, giving
  // "1" + "000" + ".0".
  if (k >= 0 && kk <= 13) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits.front();
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string plain_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const Decimal d = shortest_decimal(value);
  const int length = static_cast<int>(d.digits.size());
  const int kk = length + d.exponent;

  std::string out = d.negative ? "-" : "";
  // There is no exponent form here. Values below 1 get -kk zeros after "0.", so 0.05 (digits "5",
  // kk = -1) gives "0.05".
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (kk >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  }
  return out;
}

}  // namespace lirra::json_text
