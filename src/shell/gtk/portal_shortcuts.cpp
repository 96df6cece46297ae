#include "shell/gtk/portal_shortcuts.h"

namespace lirra::shell::gtk {

struct PortalShortcuts::State {};

PortalShortcuts::PortalShortcuts(std::shared_ptr<State> state) : state_(std::move(state)) {}
PortalShortcuts::~PortalShortcuts() = default;

Result<std::unique_ptr<PortalShortcuts>> PortalShortcuts::open(const std::string&, Callback) {
  return fail("the desktop portal's global shortcuts are not built yet");
}

Result<> PortalShortcuts::register_shortcut(const Accelerator&) {
  return fail("the desktop portal's global shortcuts are not built yet");
}

Result<> PortalShortcuts::unregister_all() { return {}; }

std::string portal_trigger(const Accelerator& accelerator) { return accelerator.key; }

}  // namespace lirra::shell::gtk
