/*
 * Each alias pairs a type with a stateless deleter, so a handle costs no more than a raw pointer
 * and releases its value once, with the library's own call, when it goes.
 */
#pragma once

// Owning handles for the Wayland and xkbcommon values that the Wayland adapters keep.

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace lirra::platform::linux_adapters {

// Declared first in the connection structs, so members are destroyed in reverse and the display
// goes after the seat, manager and device proxies made on it.
struct WlDisplayDisconnect {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
using WlDisplayPtr = std::unique_ptr<wl_display, WlDisplayDisconnect>;

// Destroying frees only our proxy; globals already bound through the registry stay bound, which
// lets connect functions drop it after the roundtrip.
struct WlRegistryDestroy {
  void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};
using WlRegistryPtr = std::unique_ptr<wl_registry, WlRegistryDestroy>;

struct WlSeatDestroy {
  void operator()(wl_seat* seat) const { wl_seat_destroy(seat); }
};
using WlSeatPtr = std::unique_ptr<wl_seat, WlSeatDestroy>;

struct VirtualKeyboardManagerDestroy {
  void operator()(zwp_virtual_keyboard_manager_v1* manager) const {
    zwp_virtual_keyboard_manager_v1_destroy(manager);
  }
};
using VirtualKeyboardManagerPtr =
    std::unique_ptr<zwp_virtual_keyboard_manager_v1, VirtualKeyboardManagerDestroy>;

// Tells the compositor that the keyboard goes away, then frees the proxy.
struct VirtualKeyboardDestroy {
  void operator()(zwp_virtual_keyboard_v1* keyboard) const {
    zwp_virtual_keyboard_v1_destroy(keyboard);
  }
};
using VirtualKeyboardPtr = std::unique_ptr<zwp_virtual_keyboard_v1, VirtualKeyboardDestroy>;

// Drops one reference; the context is freed when its last reference goes.
struct XkbContextUnref {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
using XkbContextPtr = std::unique_ptr<xkb_context, XkbContextUnref>;

struct XkbKeymapUnref {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
using XkbKeymapPtr = std::unique_ptr<xkb_keymap, XkbKeymapUnref>;

// A string that xkbcommon allocated with malloc.
struct MallocFree {
  void operator()(char* text) const { std::free(text); }
};
using MallocStringPtr = std::unique_ptr<char, MallocFree>;

}  // namespace lirra::platform::linux_adapters
