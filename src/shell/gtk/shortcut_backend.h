#pragma once

// One way of receiving system-wide shortcuts from the desktop: X11 key grabs, or the desktop
// portal's global-shortcuts session. The application shell picks one at start-up.

#include <functional>
#include <string>

#include "shell/accelerator.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::shell::gtk {

class ShortcutBackend {
 public:
  // A press or a release of a registered accelerator, by the text it was registered with. Which
  // thread it arrives on is the backend's to say.
  using Callback = std::function<void(const std::string& accelerator_text, ShortcutState)>;

  virtual ~ShortcutBackend() = default;
  virtual Result<> register_shortcut(const Accelerator& accelerator) = 0;
  // A key that is held at this moment still has its release delivered.
  virtual Result<> unregister_all() = 0;
};

}  // namespace lirra::shell::gtk
