// The accelerator parser: which texts become a shortcut, with which modifiers and key, and which
// are refused with an explanation.

#include "shell/accelerator.h"

#include <gtest/gtest.h>

#include <string>

namespace lirra::shell {
namespace {

// One text the parser accepts, with the modifier bits and key name it must give.
struct Parsed {
  const char* text;
  std::uint8_t modifiers;
  const char* key;
};

class ParsesTest : public ::testing::TestWithParam<Parsed> {};

TEST_P(ParsesTest, GivesModifiersAndCanonicalKey) {
  // The parsed text is the input as given, spaces included (" Ctrl + Esc " keeps them); only the
  // key is made canonical.
  const auto& [text, modifiers, key] = GetParam();
  const auto parsed = parse_accelerator(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().modifiers, modifiers);
  EXPECT_EQ(parsed.value().key, key);
  EXPECT_EQ(parsed.value().text, text);
}

constexpr std::uint8_t kShift = Accelerator::Shift;
constexpr std::uint8_t kCtrl = Accelerator::Control;
constexpr std::uint8_t kAlt = Accelerator::Alt;
constexpr std::uint8_t kSuper = Accelerator::Super;

// CommandOrControl and CmdOrCtrl give Control, Option gives Alt, and Meta, Super, Cmd and Command
// all give Super, with repeats merged into one bit. Keys of any case come back capitalised ("a" is
// "A", "pagedown" is "PageDown"), and Esc, Return, ArrowUp and Num5 take longer names.
INSTANTIATE_TEST_SUITE_P(
    Accelerators, ParsesTest,
    ::testing::Values(
        Parsed{"F4", 0, "F4"}, Parsed{"CommandOrControl+Shift+K", kCtrl | kShift, "K"},
        Parsed{"Alt+Space", kAlt, "Space"}, Parsed{"ctrl+alt+Delete", kCtrl | kAlt, "Delete"},
        Parsed{"Shift+F12", kShift, "F12"}, Parsed{"CmdOrCtrl+f24", kCtrl, "F24"},
        Parsed{"Option+Meta+Super+Cmd+Command+a", kAlt | kSuper, "A"},
        Parsed{"Control+7", kCtrl, "7"}, Parsed{" Ctrl + Esc ", kCtrl, "Escape"},
        Parsed{"Return", 0, "Enter"}, Parsed{"ArrowUp", 0, "Up"}, Parsed{"pagedown", 0, "PageDown"},
        Parsed{"Ctrl+-", kCtrl, "Minus"}, Parsed{"Ctrl+\\", kCtrl, "Backslash"},
        Parsed{"Ctrl+[", kCtrl, "BracketLeft"}, Parsed{"Alt+Num5", kAlt, "Numpad5"},
        Parsed{"Numpad0", 0, "Numpad0"}, Parsed{"Shift+Plus", kShift, "Plus"}));

// One text the parser refuses, and a piece of text its error message must contain.
struct Refused {
  const char* text;
  const char* explanation_names;  // what the explanation must point at
};

class RefusedTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedTest, FailsWithTheParsersExplanation) {
  const auto& [text, names] = GetParam();
  const auto parsed = parse_accelerator(text);
  ASSERT_FALSE(parsed.ok()) << text;
  EXPECT_NE(parsed.error().find(names), std::string::npos) << parsed.error();
}

// "Ctrl++K" fails as an empty part, so a plus key is written "Plus"; function keys run from F1 to
// F24, and a modifier after the key is refused.
INSTANTIATE_TEST_SUITE_P(
    Accelerators, RefusedTest,
    ::testing::Values(Refused{"", "empty"}, Refused{"Ctrl+", "empty part"},
                      Refused{"+K", "empty part"}, Refused{"Ctrl++K", "empty part"},
                      Refused{"Ctrl+Shift", "no key"}, Refused{"F4+F5", "more than one key"},
                      Refused{"Hyper+K", "\"Hyper\""}, Refused{"NoSuchKey", "\"NoSuchKey\""},
                      Refused{"F25", "\"F25\""}, Refused{"F0", "\"F0\""},
                      Refused{"K+Ctrl", "the key comes last"}));

}  // namespace
}  // namespace lirra::shell
