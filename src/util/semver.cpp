/*
 * Parses, prints and orders semantic versions. parse first strips the build metadata after the
 * first "+", then the pre-release after the first "-" in what remains, and checks each with
 * check_identifiers. It then reads exactly three core numbers with read_number. The first failure
 * becomes the whole message, after the quoted input. Ordering compares the three numbers, then the
 * pre-release identifiers one by one, and ignores the build.
 */
#include "util/semver.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace lirra {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Always yields at least one part: "" gives one empty part and "a..b" gives "a", "", "b", so
// callers see the empty identifiers and reject them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

Failure invalid(std::string_view text, const std::string& why) {
  return fail("invalid semantic version \"" + std::string(text) + "\": " + why);
}

// A core number: digits only, no leading zero, within 64 bits.
Result<std::uint64_t> read_number(std::string_view part, std::string_view what) {
  if (part.empty()) return fail(std::string(what) + " is empty");
  if (!all_digits(part)) return fail(std::string(what) + " is not a number");
  if (part.size() > 1 && part[0] == '0') return fail(std::string(what) + " has a leading zero");
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying. value * 10 + digit exceeds the maximum exactly when value > (max
    // - digit) / 10, so 18446744073709551616 is refused instead of wrapping around.
    if (value > (kMax - digit) / 10) return fail(std::string(what) + " is too large");
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; in a pre-release, numbers carry no leading zero.
Result<> check_identifiers(std::string_view text, std::string_view what, bool pre_release) {
  for (const auto identifier : split_dots(text)) {
    if (identifier.empty()) return fail(std::string(what) + " has an empty identifier");
    if (!std::all_of(identifier.begin(), identifier.end(), is_identifier_char)) {
      return fail(std::string(what) + " has a character outside [0-9A-Za-z-]");
    }
    // Only pre-release numbers are held to this rule; build metadata may contain "001".
    if (pre_release && identifier.size() > 1 && identifier[0] == '0' && all_digits(identifier)) {
      return fail(std::string(what) + " has a number with a leading zero");
    }
  }
  return {};
}

// Numbers compare as numbers (without leading zeros, the longer one is larger), and sort before
// alphanumeric identifiers, which compare as ASCII text.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) {
    // Neither number has a leading zero, so when the lengths are equal, byte order is numeric
    // order: "10" > "9" by length, and "12" < "21" by text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  // An empty pre-release is the release itself and sorts after any non-empty one: true <=> false
  // makes the release greater.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // the release sorts last
  const auto left = split_dots(a);
  const auto right = split_dots(b);
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_identifier(left[i], right[i]); order != 0) return order;
  }
  // When one list is a prefix of the other, the longer one sorts later: "alpha" < "alpha.1".
  return left.size() <=> right.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  std::string_view rest = text;
  SemVer version;

  // The build is split off first because build metadata may hold a "-", as in "1.0.0+build-5". The
  // first "-" in the rest then starts the pre-release, so "1.0.0-rc-1" keeps "rc-1".
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const auto build = rest.substr(plus + 1);
    if (auto checked = check_identifiers(build, "build metadata", false); !checked) {
      return invalid(text, checked.error());
    }
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    const auto pre = rest.substr(dash + 1);
    if (auto checked = check_identifiers(pre, "pre-release", true); !checked) {
      return invalid(text, checked.error());
    }
    version.pre = std::string(pre);
    rest = rest.substr(0, dash);
  }

  const auto core = split_dots(rest);
  if (core.size() != 3) return invalid(text, "expected major.minor.patch");
  constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  std::uint64_t* const targets[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = read_number(core[i], kNames[i]);
    if (!number) return invalid(text, number.error());
    *targets[i] = number.value();
  }
  return version;
}

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Build metadata takes no part, so "1.0.0+a" and "1.0.0+b" are equal, also under operator==.
std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (const auto order = major <=> other.major; order != 0) return order;
  if (const auto order = minor <=> other.minor; order != 0) return order;
  if (const auto order = patch <=> other.patch; order != 0) return order;
  return compare_pre_release(pre, other.pre);
}

}  // namespace lirra
