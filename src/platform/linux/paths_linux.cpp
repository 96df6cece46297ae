#include <cstdlib>

#include "platform/linux/adapters.h"

namespace lirra::platform::linux_adapters {

Result<std::filesystem::path> roaming_data_dir() {
  // A relative XDG_DATA_HOME is invalid and is ignored, as the XDG base directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return fail("neither XDG_DATA_HOME nor HOME names a folder");
}

}  // namespace lirra::platform::linux_adapters
