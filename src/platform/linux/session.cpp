/*
 * Reports a Wayland session when `WAYLAND_DISPLAY` is set and not empty.
 */
#include <cstdlib>

#include "platform/linux/adapters.h"

namespace lirra::platform::linux_adapters {

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && *display != '\0';
}

}  // namespace lirra::platform::linux_adapters
