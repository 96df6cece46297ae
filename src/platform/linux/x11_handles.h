#pragma once

// Owning handles for the Xlib values that the X11 adapters and the shell keep.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <memory>

namespace lirra::platform::linux_adapters {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ModifierMapFree {
  void operator()(XModifierKeymap* map) const { XFreeModifiermap(map); }
};
using ModifierMapPtr = std::unique_ptr<XModifierKeymap, ModifierMapFree>;

struct XkbDescFree {
  void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, XkbAllComponentsMask, True); }
};
// Not "XkbDescPtr": Xlib has that name for the plain pointer.
using XkbDescHandle = std::unique_ptr<XkbDescRec, XkbDescFree>;

}  // namespace lirra::platform::linux_adapters
