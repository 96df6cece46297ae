/*
 * Checks tidy_transcript in its two modes, and checks is_valid_utf8. With cleanup on, bracketed
 * spans are dropped, and runs of white space, Unicode ones included, become one space with the
 * ends trimmed. With cleanup off, only the ends are trimmed.
 */
#include "audio/text_tidy.h"

#include <gtest/gtest.h>

#include <string>

#include "util/utf8.h"

namespace lirra::audio {
namespace {

struct TidyCase {
  std::string input;
  std::string cleaned;  // with cleanup on
  std::string trimmed;  // with cleanup off
};

TEST(TextTidy, CleanupDropsBracketsAndCollapsesWhiteSpaceWhileTrimOnlyTrims) {
  // Traced: nested brackets go as one span, a stray "]" is dropped, and an unclosed "[" drops the
  // rest of the text. Parentheses and braces are kept. A zero-width space is not white space, so
  // it survives in both modes.
  const TidyCase cases[] = {
      {" Hello [music] world.\n", "Hello world.", "Hello [music] world."},
      {"a [b [c] d] e", "a e", "a [b [c] d] e"},
      {"a] b", "a b", "a] b"},
      {"keep [this", "keep", "keep [this"},
      {"[BLANK_AUDIO]", "", "[BLANK_AUDIO]"},
      {"  two\n\nlines  ", "two lines", "two\n\nlines"},
      {"hello\n", "hello", "hello"},
      {"(parens) {braces}", "(parens) {braces}", "(parens) {braces}"},
      {"\t\v\f\r \n", "", ""},
      {"", "", ""},
      // U+00A0, U+3000, U+2028, U+0085 and U+205F are white space; U+200B is not.
      {"\u00A0caf\u00E9\u3000ok\u2028x\u0085y\u205F", "caf\u00E9 ok x y",
       "caf\u00E9\u3000ok\u2028x\u0085y"},
      {"\u3000\u00A0", "", ""},
      {"a\u200Bb", "a\u200Bb", "a\u200Bb"},
      {"\u00E9 \u00C0", "\u00E9 \u00C0", "\u00E9 \u00C0"},
  };
  for (const TidyCase& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\"");
    EXPECT_EQ(tidy_transcript(c.input, true), c.cleaned);
    EXPECT_EQ(tidy_transcript(c.input, false), c.trimmed);
  }
}

// The worker's check of the speech server's answer.
TEST(Utf8, ValidityIsStrict) {
  // Each good string, the empty one included, must be accepted, and each bad one must be refused.
  for (const char* good : {"", "plain", "caf\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x8e\x99",
                           "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  for (const char* bad : {"caf\xe9", "\xff\xfe", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xc3", "\xe2\x80", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace lirra::audio
