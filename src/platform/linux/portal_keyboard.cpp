#include "platform/linux/adapters.h"

namespace lirra::platform::linux_adapters {

std::shared_ptr<KeyboardFactory> make_portal_keyboard(std::filesystem::path) { return nullptr; }

}  // namespace lirra::platform::linux_adapters
