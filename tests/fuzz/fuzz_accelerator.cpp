// Accelerator texts (the hotkey the page sends): an accepted one has exactly one key, and its
// canonical spelling (the modifiers, then the key) parses to the same accelerator.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "shell/accelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lirra::shell::Accelerator;
  const auto parsed = lirra::shell::parse_accelerator(lirra::fuzz::text_of(data, size));
  if (!parsed) return 0;
  const Accelerator& accelerator = parsed.value();
  lirra::fuzz::check(!accelerator.key.empty(), "an accepted accelerator has a key");
  std::string canonical;
  if (accelerator.modifiers & Accelerator::Control) canonical += "Control+";
  if (accelerator.modifiers & Accelerator::Alt) canonical += "Alt+";
  if (accelerator.modifiers & Accelerator::Shift) canonical += "Shift+";
  if (accelerator.modifiers & Accelerator::Super) canonical += "Super+";
  canonical += accelerator.key;
  const auto again = lirra::shell::parse_accelerator(canonical);
  lirra::fuzz::check(static_cast<bool>(again), "the canonical spelling parses");
  lirra::fuzz::check(again.value() == accelerator, "to the same accelerator");
  return 0;
}
