// The settings record as the pages send it: any bytes as JSON, then the record's reader. What it
// accepts is written back and read again to the same record, but for a float too large for 32
// bits: it is stored as infinite and written as null, which the reader does not take.
#include <cmath>
#include <cstdint>

#include "audio/config.h"
#include "fuzz_support.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lirra;
  const Json value = Json::parse(fuzz::text_of(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  const auto config = audio::Config::deserialize(value);
  if (!config) {
    fuzz::check(!config.error().empty(), "a refusal says why");
    return 0;
  }
  const std::string written = config.value().serialize();
  const Json again = Json::parse(written, nullptr, false);
  fuzz::check(!again.is_discarded(), "the written record is JSON");
  const bool finite =
      std::isfinite(config.value().vad_sensitivity) && std::isfinite(config.value().cue_volume);
  if (!finite) {
    fuzz::check(again["vadSensitivity"].is_null() || again["cueVolume"].is_null(),
                "a float that is not finite is written as null");
    return 0;
  }
  const auto reread = audio::Config::deserialize(again);
  fuzz::check(static_cast<bool>(reread), "the written record reads back");
  fuzz::check(reread.value().serialize() == written, "it reads back to the same record");
  return 0;
}
