#pragma once

// Exact text forms for values that the pages and the activity list see verbatim.

#include <optional>
#include <string>
#include <string_view>

namespace lirra::json_text {

// A JSON string literal; invalid UTF-8 is replaced rather than rejected.
std::string quote(std::string_view utf8);

// A JSON string literal, or null when there is no value.
std::string quote_or_null(const std::optional<std::string>& value);

// The shortest decimal that reads back as the same 32-bit float, with ".0" on whole values
// (0.6 -> "0.6", 1 -> "1.0", 1e-7 -> "1e-7"); null when the value is not finite.
std::string number_f32(float value);

// A 64-bit float in plain decimal notation with its shortest round-trip digits and ".0" on
// whole values (700.5 -> "700.5", 1e3 -> "1000.0"), as the settings reader quotes it in its
// messages.
std::string plain_f64(double value);

}  // namespace lirra::json_text
