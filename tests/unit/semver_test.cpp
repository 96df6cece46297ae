/*
 * Checks SemVer parsing, printing and ordering. parse yields either a version split into major,
 * minor, patch, pre-release and build parts, or an error string. to_string must give back exactly
 * the text that was read. Comparison must follow semantic-version precedence, and invalid text
 * must be refused with a message that quotes it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/semver.h"

namespace lirra {
namespace {

// A failed parse is recorded as a test failure, and a default SemVer is returned so that the
// comparisons after it still run.
SemVer v(const std::string& text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed ? parsed.value() : SemVer{};
}

TEST(SemVerTest, ParsesTheParts) {
  // "05" is accepted because leading zeros are refused only in the numeric parts and in numeric
  // pre-release identifiers, not in build metadata.
  const SemVer version = v("1.20.300-beta.2+build.05");
  EXPECT_EQ(version.major, 1u);
  EXPECT_EQ(version.minor, 20u);
  EXPECT_EQ(version.patch, 300u);
  EXPECT_EQ(version.pre, "beta.2");
  EXPECT_EQ(version.build, "build.05");
}

TEST(SemVerTest, PrintsWhatItRead) {
  for (const char* text :
       {"0.2.9", "0.0.0", "1.0.0-alpha", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0-x-y-z.--",
        "1.0.0-alpha+001", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
        "1.0.0+21AF26D3----117B344092BD", "18446744073709551615.0.0"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
}

TEST(SemVerTest, OrdersByPrecedence) {
  // Each entry must sort strictly below the next. Numeric parts compare as numbers (0.2.9 <
  // 0.2.10). Numeric pre-release identifiers sort before alphanumeric ones. A pre-release list
  // sorts before a longer list it prefixes. Any pre-release sorts before its release.
  const std::vector<std::string> ascending = {
      "0.2.9",       "0.2.10",        "0.10.0",
      "1.0.0-0",     "1.0.0-2",       "1.0.0-10",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0",       "2.0.0",         "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
  }
  // Numeric identifiers of any length compare as numbers.
  EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
}

TEST(SemVerTest, BuildMetadataDoesNotCount) {
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
  EXPECT_EQ(v("1.0.0-rc.1+x.7"), v("1.0.0-rc.1"));
  EXPECT_LT(v("1.0.0-rc.1+zzz"), v("1.0.0+aaa"));
}

TEST(SemVerTest, RejectsWhatIsNotASemanticVersion) {
  // 18446744073709551616 is one past the largest 64-bit unsigned value, which is accepted above,
  // so the overflow must be reported rather than wrapped.
  for (const char* text : {"",           "1",          "1.2",       "1.2.3.4",
                           "01.2.3",     "1.02.3",     "1.2.03",    "v1.2.3",
                           " 1.2.3",     "1.2.3 ",     "1.2.3-",    "1.2.3+",
                           "1.2.3-01",   "1.2.3-a..b", "1.2.3-a_b", "1.2.3-ä",
                           "1.2.3+a..b", "1.2.3+a+b",  "1.2.3-+b",  "-1.2.3",
                           "1.-2.3",     "1..3",       "a.b.c",     "18446744073709551616.0.0"}) {
    const auto parsed = SemVer::parse(text);
    ASSERT_FALSE(parsed) << '"' << text << '"';
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with the quoted input.
    EXPECT_EQ(parsed.error().rfind("invalid semantic version \"" + std::string(text) + "\": ", 0),
              0u)
        << parsed.error();
  }
}

}  // namespace
}  // namespace lirra
