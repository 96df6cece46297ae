#pragma once

// X inspection of the program's windows, through a connection of the test's own: finding a
// top-level window by title, its properties, its place and map state, and pointer input.
//
// Include it after GoogleTest: Xlib defines macros (None, Bool, Status) that clash with its names.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell_patience.h"
#include "test_support.h"

namespace lirra::testing {

// X inspection of the shell's windows, through a connection of the test's own.
class XInspector {
 public:
  XInspector() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("cannot connect to the X display");
  }
  ~XInspector() { XCloseDisplay(display_); }
  XInspector(const XInspector&) = delete;
  XInspector& operator=(const XInspector&) = delete;

  Display* display() const { return display_; }

  // The top-level window with this title (_NET_WM_NAME, UTF-8).
  std::optional<::Window> find(const std::string& title) {
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                    &count)) {
      return std::nullopt;
    }
    std::optional<::Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      // GDK's client leader carries the application's name too; it is never shown.
      if (text_property(children[i], "_NET_WM_NAME") == title && !is_client_leader(children[i])) {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The first window below the root, depth first in stacking order, that `wanted` accepts; 0
  // when none does.
  ::Window find_in_tree(const std::function<bool(::Window)>& wanted) {
    return find_below(DefaultRootWindow(display_), wanted);
  }

  // The menus that are popped up now: shown override-redirect windows of the popup-menu type.
  std::vector<::Window> popup_menus() {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
    std::vector<::Window> found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display_, children[i], &attributes) ||
          !attributes.override_redirect || attributes.map_state != IsViewable) {
        continue;
      }
      const auto types = atom_list(children[i], "_NET_WM_WINDOW_TYPE");
      if (std::find(types.begin(), types.end(), "_NET_WM_WINDOW_TYPE_POPUP_MENU") != types.end()) {
        found.push_back(children[i]);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The child of the root that is shown above all the others; 0 when none is shown.
  ::Window topmost_viewable() {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
    ::Window found = 0;
    for (unsigned i = count; i > 0 && found == 0; --i) {
      if (viewable(children[i - 1])) found = children[i - 1];
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The window's parent; 0 when it has none or is gone.
  ::Window parent(::Window window) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    return parent;
  }

  // The child of the root that holds `window`: a window manager's frame around it, or the
  // window itself.
  ::Window top_level(::Window window) {
    const ::Window root = DefaultRootWindow(display_);
    for (::Window up = parent(window); up != 0 && up != root; up = parent(window)) window = up;
    return window;
  }

  bool wait_find(const std::string& title, ::Window& out) {
    return eventually(
        [&] {
          auto found = find(title);
          if (found) out = *found;
          return found.has_value();
        },
        kShellPatience);
  }

  bool is_client_leader(::Window window) {
    const auto bytes = property(window, "WM_CLIENT_LEADER");
    if (bytes.size() < sizeof(long)) return false;
    return static_cast<::Window>(*reinterpret_cast<const long*>(bytes.data())) == window;
  }

  bool viewable(::Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    return attributes.map_state == IsViewable;
  }

  std::string text_property(::Window window, const char* name) {
    const auto bytes = property(window, name);
    return {bytes.begin(), bytes.end()};
  }

  std::vector<std::string> atom_list(::Window window, const char* name) {
    std::vector<std::string> names;
    const auto bytes = property(window, name);
    const auto* atoms = reinterpret_cast<const long*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size() / sizeof(long); ++i) {
      char* atom_name = XGetAtomName(display_, static_cast<Atom>(atoms[i]));
      if (atom_name != nullptr) {
        names.emplace_back(atom_name);
        XFree(atom_name);
      }
    }
    return names;
  }

  // A property of 32-bit items, such as _MOTIF_WM_HINTS (flags, functions, decorations, input
  // mode, status) or _NET_WM_USER_TIME.
  std::vector<long> numbers(::Window window, const char* name) {
    const auto bytes = property(window, name);
    const auto* values = reinterpret_cast<const long*>(bytes.data());
    return {values, values + bytes.size() / sizeof(long)};
  }

  // What a window manager sends when the user closes a window.
  void send_delete(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  void move(::Window window, int x, int y) {
    XMoveWindow(display_, window, x, y);
    XFlush(display_);
  }

  // The window's top-left corner on the screen.
  shell::Position position(::Window window) {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // The colour shown at (x, y) of the window, as 0xRRGGBB.
  unsigned long pixel(::Window window, int x, int y) {
    XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return value;
  }

  // The pointer, as a user moves and presses it (XTest).
  void pointer_to(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XFlush(display_);
  }
  // Button 1 is the left one, 3 the right one. Returns once the server has taken the press or
  // the release: a window manager that grabs presses (to focus the window clicked) holds back
  // the pointer's events until it lets the press through, and a pointer moved away before then
  // would release the button elsewhere.
  void button(bool down, unsigned which = 1) {
    XTestFakeButtonEvent(display_, which, down ? True : False, CurrentTime);
    XFlush(display_);
    const unsigned mask = Button1Mask << (which - 1);
    eventually(
        [&] {
          ::Window root = 0, child = 0;
          int root_x = 0, root_y = 0, x = 0, y = 0;
          unsigned state = 0;
          XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x,
                        &y, &state);
          return ((state & mask) != 0) == down;
        },
        kShellPatience, std::chrono::milliseconds(1));
  }
  // Clicks as quickly as `xdotool click` does: each press goes to the server together with its
  // release, with no pause between them, and `times` clicks make a double (or triple) click.
  // Returns once the server has taken them.
  void quick_click(unsigned which = 1, int times = 1) {
    for (int i = 0; i < times; ++i) {
      XTestFakeButtonEvent(display_, which, True, CurrentTime);
      XTestFakeButtonEvent(display_, which, False, CurrentTime);
    }
    XSync(display_, False);
  }
  // Whether some client holds the pointer grabbed now, as a window manager does while it moves a
  // window with the pointer (and as the client under a held button does).
  bool pointer_grabbed() {
    const int status = XGrabPointer(display_, DefaultRootWindow(display_), False, 0, GrabModeAsync,
                                    GrabModeAsync, 0, 0, CurrentTime);
    if (status == GrabSuccess) XUngrabPointer(display_, CurrentTime);
    XSync(display_, False);
    return status == AlreadyGrabbed;
  }
  // A key of the keyboard, as a user presses and releases it (XTest).
  void key(KeySym symbol, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down ? True : False,
                      CurrentTime);
    XFlush(display_);
  }

 private:
  ::Window find_below(::Window window, const std::function<bool(::Window)>& wanted) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return 0;
    ::Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      found = wanted(children[i]) ? children[i] : find_below(children[i], wanted);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The raw items of a property (format 32 items come as longs, as Xlib hands them out).
  std::vector<unsigned char> property(::Window window, const char* name) {
    Atom type = 0;
    int actual_format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display_, name, False);
    if (XGetWindowProperty(display_, window, atom, 0, 1 << 16, False, AnyPropertyType, &type,
                           &actual_format, &items, &after, &data) != Success ||
        data == nullptr) {
      return {};
    }
    const std::size_t unit = actual_format == 32 ? sizeof(long) : actual_format / 8;
    std::vector<unsigned char> bytes(data, data + items * unit);
    XFree(data);
    return bytes;
  }

  Display* display_;
};

}  // namespace lirra::testing
