/*
 * Parses an accelerator text into a set of modifier bits and one key under its canonical name.
 * parse_accelerator splits the text at each "+", trims each part and upper-cases it, and tries it
 * first as a modifier, then as a key. Each lookup is a linear scan over a fixed table of
 * upper-case spellings, or a small pattern check for function and numpad keys. Modifiers merge by
 * bitwise or and must all come before the single key. The text as given is kept beside the parsed
 * form, and error messages quote the parts as the user typed them.
 */
#include "shell/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "util/text.h"

namespace lirra::shell {
namespace {

// The lambda takes unsigned char so that bytes above 127 reach std::toupper as non-negative
// values; letters are converted according to the current C locale.
std::string upper(std::string_view word) {
  std::string out(word);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// On Linux "Command" has no key of its own; like "Meta" it is the Super (logo) key.
std::optional<std::uint8_t> modifier_named(const std::string& word) {
  // Matched against a word that is already upper-cased, so "cmdorctrl" and "CmdOrCtrl" both find
  // Control; several spellings share one bit.
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 11> kModifiers{{
      {"COMMANDORCONTROL", Accelerator::Control},
      {"CMDORCTRL", Accelerator::Control},
      {"CONTROL", Accelerator::Control},
      {"CTRL", Accelerator::Control},
      {"ALT", Accelerator::Alt},
      {"OPTION", Accelerator::Alt},
      {"SHIFT", Accelerator::Shift},
      {"COMMAND", Accelerator::Super},
      {"CMD", Accelerator::Super},
      {"SUPER", Accelerator::Super},
      {"META", Accelerator::Super},
  }};
  for (const auto& [name, bit] : kModifiers) {
    if (word == name) return bit;
  }
  return std::nullopt;
}

// Named keys and the punctuation characters that stand for themselves, by their upper-case
// spelling, with the canonical name they are known by afterwards.
std::optional<std::string> named_key(const std::string& word) {
  // The one-character spellings are their own upper case, so upper() leaves them unchanged. "+"
  // has no one-character entry because the parser splits at every "+", so that character never
  // reaches this table.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 44> kKeys{{
      {"SPACE", "Space"},
      {"ENTER", "Enter"},
      {"RETURN", "Enter"},
      {"TAB", "Tab"},
      {"ESCAPE", "Escape"},
      {"ESC", "Escape"},
      {"BACKSPACE", "Backspace"},
      {"DELETE", "Delete"},
      {"INSERT", "Insert"},
      {"HOME", "Home"},
      {"END", "End"},
      {"PAGEUP", "PageUp"},
      {"PAGEDOWN", "PageDown"},
      {"UP", "Up"},
      {"DOWN", "Down"},
      {"LEFT", "Left"},
      {"RIGHT", "Right"},
      {"ARROWUP", "Up"},
      {"ARROWDOWN", "Down"},
      {"ARROWLEFT", "Left"},
      {"ARROWRIGHT", "Right"},
      {"MINUS", "Minus"},
      {"-", "Minus"},
      {"PLUS", "Plus"},
      {"COMMA", "Comma"},
      {",", "Comma"},
      {"PERIOD", "Period"},
      {".", "Period"},
      {"SLASH", "Slash"},
      {"/", "Slash"},
      {"SEMICOLON", "Semicolon"},
      {";", "Semicolon"},
      {"QUOTE", "Quote"},
      {"'", "Quote"},
      {"BACKQUOTE", "Backquote"},
      {"`", "Backquote"},
      {"BRACKETLEFT", "BracketLeft"},
      {"[", "BracketLeft"},
      {"BRACKETRIGHT", "BracketRight"},
      {"]", "BracketRight"},
      {"BACKSLASH", "Backslash"},
      {"\\", "Backslash"},
      {"EQUAL", "Equal"},
      {"=", "Equal"},
  }};
  for (const auto& [name, canonical] : kKeys) {
    if (word == name) return std::string(canonical);
  }
  return std::nullopt;
}

// "F1".."F24".
std::optional<std::string> function_key(const std::string& word) {
  // The word is upper-cased already. The size bounds reject "F" alone and keep stoi within range:
  // "F24" gives digits "24" and is accepted, "F25" fails the range check, and "F05" or "F0" fail
  // the leading-zero check, so each accepted key has exactly one spelling.
  if (word.size() < 2 || word.size() > 3 || word[0] != 'F') return std::nullopt;
  const std::string digits = word.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  if (digits[0] == '0') return std::nullopt;
  const int number = std::stoi(digits);
  if (number < 1 || number > 24) return std::nullopt;
  return "F" + digits;
}

// "Num0".."Num9" and "Numpad0".."Numpad9".
std::optional<std::string> numpad_digit(const std::string& word) {
  // The size must be exactly the prefix plus one digit, so the two prefixes cannot both match:
  // "NUM7" has 4 characters and "NUMPAD7" has 7, and both give "Numpad7", while "NUMPAD" alone
  // matches neither.
  for (const std::string_view prefix : {"NUMPAD", "NUM"}) {
    if (word.size() == prefix.size() + 1 && word.starts_with(prefix) &&
        std::isdigit(static_cast<unsigned char>(word.back()))) {
      return std::string("Numpad") + word.back();
    }
  }
  return std::nullopt;
}

std::optional<std::string> key_named(const std::string& word) {
  // One letter or digit is returned as it is; since the word is upper-cased, "k" becomes key "K".
  // This check comes first, so "F" alone is the letter key.
  if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0]))) return word;
  if (auto key = function_key(word)) return key;
  if (auto key = numpad_digit(word)) return key;
  return named_key(word);
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  // A blank text gets its own message here; otherwise the loop would report it as an empty part.
  if (trim_blanks(text).empty()) return fail("the accelerator is empty");

  Accelerator accelerator;
  accelerator.text = std::string(text);
  std::string_view rest = text;
  for (;;) {
    // On the last part find returns npos, and substr(0, npos) takes everything that is left.
    const auto plus = rest.find('+');
    const std::string_view part = trim_blanks(rest.substr(0, plus));
    // This rejects "Ctrl++K", and also a trailing "+" as in "Ctrl+", whose last part is empty; so
    // "+" itself can never be the key.
    if (part.empty()) return fail("the accelerator " + quoted(text) + " has an empty part");

    const std::string word = upper(part);
    if (const auto modifier = modifier_named(word)) {
      if (!accelerator.key.empty()) {
        return fail("the modifier " + quoted(part) + " follows the key in the accelerator " +
                    quoted(text) + "; the key comes last");
      }
      // Bitwise or makes a repeated modifier harmless: "Ctrl+Control+K" sets Control once. For
      // "Ctrl + Shift+k" the modifiers come to Control|Shift = 3 and the key to "K".
      accelerator.modifiers |= *modifier;
    } else if (const auto key = key_named(word)) {
      if (!accelerator.key.empty()) {
        return fail("the accelerator " + quoted(text) +
                    " has more than one key: " + quoted(accelerator.key) + " and " + quoted(part));
      }
      accelerator.key = *key;
    } else {
      return fail(quoted(part) + " in the accelerator " + quoted(text) +
                  " is neither a modifier nor a key");
    }

    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  // Reached only by a text that has modifiers and no key, such as "Ctrl+Shift".
  if (accelerator.key.empty()) return fail("the accelerator " + quoted(text) + " has no key");
  return accelerator;
}

}  // namespace lirra::shell
