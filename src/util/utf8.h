#pragma once

// UTF-8 reading and writing, shared by everything that checks or types text.

#include <optional>
#include <string>
#include <string_view>

namespace lirra {

// The code points of `utf8`, or nothing when it is not well-formed UTF-8 (overlong forms,
// surrogates and values past U+10FFFF are not).
std::optional<std::u32string> decode_utf8(std::string_view utf8);

// Whether `bytes` is well-formed UTF-8, by the same rules.
inline bool is_valid_utf8(std::string_view bytes) { return decode_utf8(bytes).has_value(); }

// Appends the UTF-8 form of `code_point` to `out`.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace lirra
