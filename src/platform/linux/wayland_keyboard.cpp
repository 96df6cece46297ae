#include "platform/linux/adapters.h"

namespace lirra::platform::linux_adapters {

std::shared_ptr<KeyboardFactory> make_wayland_keyboard() { return nullptr; }

}  // namespace lirra::platform::linux_adapters
