// The update endpoint's answer, whatever it is: the manifest reader refuses with a reason or
// gives a version that prints and reads back, and a package entry for this platform, if any.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "updater/facility.h"
#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lirra;
  const auto manifest = updater::parse_manifest(std::string(fuzz::text_of(data, size)));
  if (!manifest) {
    fuzz::check(!manifest.error().empty(), "a refusal says why");
    return 0;
  }
  const auto again = SemVer::parse(manifest.value().version.to_string());
  fuzz::check(static_cast<bool>(again), "the version prints and reads back");
  fuzz::check(again.value() == manifest.value().version, "to the same version");
  const auto entry = updater::package_entry(manifest.value().platforms,
                                            std::string(updater::platform_target()));
  if (!entry) fuzz::check(!entry.error().empty(), "a missing package says why");
  return 0;
}
