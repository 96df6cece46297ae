#pragma once

// The release manifest that the update endpoint answers: its version, notes, date and, per
// platform, the package's address and minisign signature.

#include <optional>
#include <string>
#include <utility>

#include "util/json.h"
#include "util/result.h"
#include "util/semver.h"

namespace lirra::updater {

struct Manifest {
  std::string version_text;
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Json platforms;
};

// Reads the endpoint's answer; every fault is named in the failure.
Result<Manifest> parse_manifest(const std::string& body);

// The package of `target` (the manifest's platform key): its address and its signature.
Result<std::pair<std::string, std::string>> package_entry(const Json& platforms,
                                                          const std::string& target);

}  // namespace lirra::updater
