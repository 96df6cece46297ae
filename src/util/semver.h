#pragma once

// Semantic versions ("0.2.9", "1.0.0-beta.2+build.5"): parsing, ordering and printing.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace lirra {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"; ignored when ordering

  static Result<SemVer> parse(std::string_view text);
  // major.minor.patch, then "-" pre and "+" build when present.
  std::string to_string() const;

  // Precedence as semantic versioning defines it: a pre-release sorts before its release, and
  // pre-release identifiers compare numerically when both are numbers.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace lirra
