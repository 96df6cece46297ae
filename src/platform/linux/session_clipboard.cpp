#include <mutex>

#include "platform/linux/adapters.h"

namespace lirra::platform::linux_adapters {
namespace {

// The way is picked on first use, so that a launch that only hands its arguments to the running
// copy connects to nothing.
class SessionClipboard final : public Clipboard {
 public:
  ClipboardWrite set_text(std::string_view utf8) override { return way().set_text(utf8); }

 private:
  Clipboard& way() {
    std::call_once(picked_, [this] {
      if (wayland_session()) way_ = make_wayland_clipboard();
      if (!way_) way_ = make_clipboard();
    });
    return *way_;
  }

  std::once_flag picked_;
  std::shared_ptr<Clipboard> way_;
};

}  // namespace

std::shared_ptr<Clipboard> make_session_clipboard() { return std::make_shared<SessionClipboard>(); }

}  // namespace lirra::platform::linux_adapters
