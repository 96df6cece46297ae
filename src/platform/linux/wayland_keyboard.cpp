// Synthetic keyboard input through the compositor's virtual keyboard
// (zwp_virtual_keyboard_manager_v1), which the compositor feeds to whichever application has the
// keyboard focus, native Wayland or XWayland alike.
//
// A virtual keyboard brings its own keymap: the compositor hands it to the focused application,
// which turns our key codes into characters with it. So this keyboard owns its layout: every
// character of a text gets a key of its own in a keymap made for the text, beside the keys that
// are always there (Return, Tab, Control and the "v" that pastes with Control). The "current
// layout" of layout_key is that keymap, which can give any character: layout_key fails only for
// NUL, which no key gives.

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/adapters.h"
#include "platform/linux/keyboard_input.h"
#include "platform/linux/wayland_handles.h"
#include "util/file_descriptor.h"

namespace lirra::platform::linux_adapters {
namespace {

// XKB key codes are the kernel's (evdev) codes plus 8; the protocol's key events carry the
// kernel's. XWayland clients read the keymap too, and X has key codes 8 to 255 only.
constexpr std::uint32_t kEvdevOffset = 8;
constexpr std::uint32_t kFirstKeycode = 9;
constexpr std::uint32_t kLastKeycode = 255;
constexpr std::size_t kKeyCount = kLastKeycode - kFirstKeycode + 1;

// The keys every keymap of ours has, on the first key codes, in this order.
constexpr std::array<xkb_keysym_t, 4> kFixedKeysyms = {XKB_KEY_Return, XKB_KEY_Tab,
                                                       XKB_KEY_Control_L, XKB_KEY_v};
constexpr std::uint32_t kReturnKeycode = kFirstKeycode;
constexpr std::uint32_t kTabKeycode = kFirstKeycode + 1;
constexpr std::uint32_t kControlKeycode = kFirstKeycode + 2;

// The keysym a client turns into `character`: the legacy keysym where one stands for it (as a
// physical keyboard's keymap has them), else its Unicode keysym.
xkb_keysym_t character_keysym(char32_t character) {
  if (character == U'\n') return XKB_KEY_Return;
  if (character == U'\t') return XKB_KEY_Tab;
  const xkb_keysym_t sym = xkb_utf32_to_keysym(character);
  return sym != XKB_KEY_NoSymbol ? sym : 0x01000000u + character;
}

std::string keysym_name(xkb_keysym_t sym) {
  std::array<char, 64> name{};
  if (xkb_keysym_get_name(sym, name.data(), name.size()) <= 0) {
    std::snprintf(name.data(), name.size(), "0x%08x", sym);
  }
  return name.data();
}

// A lower-case letter's key has its upper case on the shifted level, as on a physical keyboard:
// X toolkits match a shortcut such as Xt's "Ctrl<Key>V" against both levels of the key. Every
// other key has one level, so no modifier changes what it gives.
std::string key_levels(xkb_keysym_t sym) {
  const xkb_keysym_t upper = xkb_keysym_to_upper(sym);
  if (upper == sym) return "[ " + keysym_name(sym) + " ]";
  return "type = \"ALPHABETIC\", [ " + keysym_name(sym) + ", " + keysym_name(upper) + " ]";
}

// Which keysym each key code of our keymap holds: the fixed keys, and the characters of the text
// being typed on the key codes after them.
class KeyTable {
 public:
  KeyTable() { std::copy(kFixedKeysyms.begin(), kFixedKeysyms.end(), syms_.begin()); }

  std::optional<std::uint32_t> find(xkb_keysym_t sym) const {
    const auto it = std::find(syms_.begin(), syms_.end(), sym);
    if (it == syms_.end()) return std::nullopt;
    return kFirstKeycode + static_cast<std::uint32_t>(it - syms_.begin());
  }

  // The key that holds `sym`, given a free key when none does yet; false when none is free.
  bool ensure(xkb_keysym_t sym) {
    if (find(sym)) return true;
    const auto free = std::find(syms_.begin(), syms_.end(), XKB_KEY_NoSymbol);
    if (free == syms_.end()) return false;
    *free = sym;
    changed_ = true;
    return true;
  }

  // Frees the keys of characters, except those of `held` key codes.
  void free_characters(const std::vector<std::uint32_t>& held) {
    for (std::size_t i = kFixedKeysyms.size(); i < syms_.size(); ++i) {
      const auto keycode = kFirstKeycode + static_cast<std::uint32_t>(i);
      if (syms_[i] == XKB_KEY_NoSymbol) continue;
      if (std::find(held.begin(), held.end(), keycode) != held.end()) continue;
      syms_[i] = XKB_KEY_NoSymbol;
      changed_ = true;
    }
  }

  // Whether the table changed since the keymap was last made from it.
  bool changed() const { return changed_; }

  // The keymap in XKB's text form. No key needs a modifier for what it gives; the compatibility
  // rules make Control_L the Control modifier.
  std::string keymap_text() {
    changed_ = false;
    std::string keycodes = "  xkb_keycodes \"lirra\" {\n    minimum = 8;\n    maximum = 255;\n";
    std::string symbols = "  xkb_symbols \"lirra\" {\n";
    for (std::size_t i = 0; i < syms_.size(); ++i) {
      if (syms_[i] == XKB_KEY_NoSymbol) continue;
      const std::string code = std::to_string(kFirstKeycode + i);
      keycodes += "    <K" + code + "> = " + code + ";\n";
      symbols += "    key <K" + code + "> { " + key_levels(syms_[i]) + " };\n";
    }
    keycodes += "  };\n";
    symbols += "    modifier_map Control { <K" + std::to_string(kControlKeycode) + "> };\n  };\n";
    return "xkb_keymap {\n" + keycodes +
           "  xkb_types \"lirra\" { include \"complete\" };\n"
           "  xkb_compatibility \"lirra\" { include \"complete\" };\n" +
           symbols + "};\n";
  }

 private:
  std::array<xkb_keysym_t, kKeyCount> syms_{};
  bool changed_ = true;
};

// Our own connection to the compositor and the globals the virtual keyboard needs. It stays where
// it was made: the seat's listener points at it.
struct Connection {
  WlDisplayPtr display;
  WlSeatPtr seat;
  VirtualKeyboardManagerPtr manager;
  std::uint32_t seat_capabilities = 0;  // as the seat last announced them
};

void on_seat_capabilities(void* data, wl_seat* /*seat*/, std::uint32_t capabilities) {
  static_cast<Connection*>(data)->seat_capabilities = capabilities;
}

constexpr wl_seat_listener kSeatListener = {on_seat_capabilities, nullptr};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t /*version*/) {
  auto& connection = *static_cast<Connection*>(data);
  if (!connection.seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    connection.seat.reset(
        static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
    wl_seat_add_listener(connection.seat.get(), &kSeatListener, &connection);
  } else if (!connection.manager &&
             std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    connection.manager.reset(static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1)));
  }
}

void on_global_remove(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}

constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

std::string display_name() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name != nullptr && *name != '\0' ? name : "wayland-0";
}

Failure connection_ended(wl_display* display) {
  return fail(std::string("the Wayland compositor ended the virtual keyboard's connection: ") +
              std::strerror(wl_display_get_error(display)));
}

// The compositor's seat, with its capabilities, and virtual keyboard manager; a failure when
// either is missing. The registry goes before it is returned, so that no later global reaches a
// listener.
Result<std::unique_ptr<Connection>> connect_compositor() {
  auto connection = std::make_unique<Connection>();
  connection->display.reset(wl_display_connect(nullptr));
  if (!connection->display) {
    return fail("couldn't connect to the Wayland compositor \"" + display_name() + "\"");
  }
  wl_display* display = connection->display.get();
  {
    WlRegistryPtr registry(wl_display_get_registry(display));
    wl_registry_add_listener(registry.get(), &kRegistryListener, connection.get());
    // The globals, then what the seat says of itself once bound.
    if (wl_display_roundtrip(display) < 0 || wl_display_roundtrip(display) < 0) {
      return connection_ended(display);
    }
  }
  if (!connection->seat) return fail("the Wayland compositor has no seat");
  if (!connection->manager) return fail("the Wayland compositor offers no virtual keyboard");
  return connection;
}

// A seat that had no keyboard gets one with ours, and each application asks for its own keyboard
// object when it hears of that; keys sent before it has asked reach it not at all. The seat
// announces the change to everyone at once, and an application asks as soon as it reads the
// announcement, so a moment after we have heard it ourselves they all have.
constexpr std::chrono::milliseconds kApplicationsSeeKeyboard{200};
constexpr int kAnnouncementRoundtrips = 50;

// The virtual keyboard of a factory, kept as long as the factory is: one per delivery would
// leave and enter the seat each time, which on a seat without a physical keyboard takes the
// keyboard away from the applications and gives it back, with the first keys lost each time.
// Every use holds `mutex`.
class VirtualKeyboard {
 public:
  static Result<std::shared_ptr<VirtualKeyboard>> open() {
    auto connection = connect_compositor();
    if (!connection) return Failure{connection.error()};
    XkbContextPtr xkb(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!xkb) return fail("couldn't start xkbcommon for the virtual keyboard's keymap");
    const bool seat_had_keyboard =
        (connection.value()->seat_capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    auto device = std::make_shared<VirtualKeyboard>(std::move(connection.value()), std::move(xkb));
    // The compositor refuses key events before a keymap.
    if (auto synced = device->sync_keymap(); !synced) return Failure{synced.error()};
    if (!seat_had_keyboard) {
      if (auto seen = device->wait_for_seat_keyboard(); !seen) return Failure{seen.error()};
    }
    return device;
  }

  VirtualKeyboard(std::unique_ptr<Connection> connection, XkbContextPtr xkb)
      : connection_(std::move(connection)),
        keyboard_(zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
            connection_->manager.get(), connection_->seat.get())),
        xkb_(std::move(xkb)) {}

  std::mutex mutex;

  // Whether the compositor still answers.
  bool alive() { return settle().ok(); }

  // Types the keys that give `syms`, in stretches whose keysyms all fit the keymap at once, each
  // stretch's keymap sent before its first key.
  Result<> type(const std::vector<xkb_keysym_t>& syms) {
    std::size_t begin = 0;
    while (begin < syms.size()) {
      std::size_t end = begin;
      while (end < syms.size() && keys_.ensure(syms[end])) ++end;
      if (end == begin) {
        return invalid_input("the keyboard has no free key code for a character");
      }
      if (auto synced = sync_keymap(); !synced) return synced;
      for (std::size_t i = begin; i < end; ++i) click(*keys_.find(syms[i]));
      begin = end;
      if (begin < syms.size()) keys_.free_characters(held_);
    }
    return settle();
  }

  // The key code that gives `sym`, sent in a keymap first when none did yet.
  Result<std::uint32_t> key_for(xkb_keysym_t sym) {
    if (!keys_.ensure(sym)) {
      keys_.free_characters(held_);
      if (!keys_.ensure(sym)) return no_layout_key();
    }
    if (auto synced = sync_keymap(); !synced) return Failure{synced.error()};
    return *keys_.find(sym);
  }

  void press(std::uint32_t keycode) {
    send_key(keycode, true);
    held_.push_back(keycode);
  }

  void release(std::uint32_t keycode) {
    send_key(keycode, false);
    if (const auto it = std::find(held_.rbegin(), held_.rend(), keycode); it != held_.rend()) {
      held_.erase(std::next(it).base());
    }
  }

  void click(std::uint32_t keycode) {
    send_key(keycode, true);
    send_key(keycode, false);
  }

  // Waits until the compositor has handled every request so far; a failure when it ended the
  // connection (a protocol error, or it went away).
  Result<> settle() {
    if (wl_display_roundtrip(display()) >= 0) return {};
    return connection_ended(display());
  }

 private:
  wl_display* display() const { return connection_->display.get(); }

  Result<> wait_for_seat_keyboard() {
    for (int i = 0; i < kAnnouncementRoundtrips; ++i) {
      if ((connection_->seat_capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
        std::this_thread::sleep_for(kApplicationsSeeKeyboard);
        return {};
      }
      if (auto settled = settle(); !settled) return settled;
    }
    return fail("the Wayland compositor's seat took no keyboard from the virtual keyboard");
  }

  // Sends the keymap of the key table when the table changed since the last one was sent.
  Result<> sync_keymap() {
    if (!keys_.changed()) return {};
    const std::string text = keys_.keymap_text();
    // Compiled here first: the compositor would drop a keymap it cannot read without a word, and
    // what it passes on to the applications is the complete form, without includes.
    XkbKeymapPtr keymap(xkb_keymap_new_from_string(
        xkb_.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return fail("couldn't compile the virtual keyboard's keymap");
    MallocStringPtr complete(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!complete) return fail("couldn't write the virtual keyboard's keymap");
    control_mask_ = xkb_mod_mask_t{1} << xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);

    // The compositor maps the file; the size counts the terminating NUL that it reads up to.
    const std::string_view bytes(complete.get(), std::strlen(complete.get()) + 1);
    FileDescriptor file(::memfd_create("lirra-keymap", MFD_CLOEXEC));
    if (!file.is_open() || !write_all(file.get(), bytes)) {
      return fail(std::string("couldn't write the virtual keyboard's keymap: ") +
                  std::strerror(errno));
    }
    // The request carries a duplicate of the descriptor, so ours may close.
    zwp_virtual_keyboard_v1_keymap(keyboard_.get(), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file.get(),
                                   static_cast<std::uint32_t>(bytes.size()));
    // A new keymap starts from a new keyboard state.
    send_modifiers();
    return settle();
  }

  // Milliseconds on one clock for every request of this keyboard, as the protocol asks.
  static std::uint32_t now() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }

  void send_key(std::uint32_t keycode, bool press) {
    zwp_virtual_keyboard_v1_key(
        keyboard_.get(), now(), keycode - kEvdevOffset,
        press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // The compositor takes the modifier state as we say it, not from the key events.
    if (keycode == kControlKeycode) {
      depressed_ = press ? depressed_ | control_mask_ : depressed_ & ~control_mask_;
      send_modifiers();
    }
  }

  void send_modifiers() { zwp_virtual_keyboard_v1_modifiers(keyboard_.get(), depressed_, 0, 0, 0); }

  std::unique_ptr<Connection> connection_;
  VirtualKeyboardPtr keyboard_;
  XkbContextPtr xkb_;
  KeyTable keys_;
  xkb_mod_mask_t control_mask_ = 0;
  xkb_mod_mask_t depressed_ = 0;
  std::vector<std::uint32_t> held_;  // XKB key codes of every keyboard, in the order pressed
};

// One delivery's keyboard on the factory's virtual keyboard.
class WaylandKeyboard : public Keyboard {
 public:
  explicit WaylandKeyboard(std::shared_ptr<VirtualKeyboard> device) : device_(std::move(device)) {}

  ~WaylandKeyboard() override {
    std::lock_guard lock(device_->mutex);
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) device_->release(*it);
    (void)device_->settle();
  }

  WaylandKeyboard(const WaylandKeyboard&) = delete;
  WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;

  Result<> text(std::string_view utf8) override {
    const auto characters = characters_to_type(utf8);
    if (!characters) return Failure{characters.error()};
    std::vector<xkb_keysym_t> syms;
    syms.reserve(characters.value().size());
    for (const char32_t character : characters.value()) syms.push_back(character_keysym(character));
    std::lock_guard lock(device_->mutex);
    return device_->type(syms);
  }

  Result<> key(Key key, Direction direction) override {
    switch (key) {
      case Key::Control:
        return apply(kControlKeycode, direction);
      case Key::Enter:
        return apply(kReturnKeycode, direction);
      case Key::Tab:
        return apply(kTabKeycode, direction);
    }
    return invalid_input("unknown key");
  }

  Result<> layout_key(char32_t character, Direction direction) override {
    if (character == U'\0') return no_layout_key();
    std::unique_lock lock(device_->mutex);
    auto keycode = device_->key_for(character_keysym(character));
    if (!keycode) return Failure{keycode.error()};
    lock.unlock();
    return apply(keycode.value(), direction);
  }

 private:
  Result<> apply(std::uint32_t keycode, Direction direction) {
    std::lock_guard lock(device_->mutex);
    switch (direction) {
      case Direction::Press:
        device_->press(keycode);
        held_.push_back(keycode);
        break;
      case Direction::Release:
        device_->release(keycode);
        if (const auto it = std::find(held_.rbegin(), held_.rend(), keycode); it != held_.rend()) {
          held_.erase(std::next(it).base());
        }
        break;
      case Direction::Click:
        device_->click(keycode);
        break;
    }
    return device_->settle();
  }

  std::shared_ptr<VirtualKeyboard> device_;
  std::vector<std::uint32_t> held_;  // the XKB key codes this keyboard pressed, in that order
};

class WaylandKeyboardFactory : public KeyboardFactory {
 public:
  explicit WaylandKeyboardFactory(std::shared_ptr<VirtualKeyboard> device)
      : device_(std::move(device)) {}

  // A compositor that restarted, or ended our connection, gets a new virtual keyboard.
  Result<std::unique_ptr<Keyboard>> create() override {
    std::lock_guard lock(mutex_);
    if (!still_alive()) {
      auto opened = VirtualKeyboard::open();
      if (!opened) return Failure{opened.error()};
      device_ = std::move(opened.value());
    }
    return std::unique_ptr<Keyboard>(std::make_unique<WaylandKeyboard>(device_));
  }

 private:
  bool still_alive() {
    std::lock_guard lock(device_->mutex);
    return device_->alive();
  }

  std::mutex mutex_;
  std::shared_ptr<VirtualKeyboard> device_;
};

}  // namespace

std::shared_ptr<KeyboardFactory> make_wayland_keyboard() {
  auto device = VirtualKeyboard::open();
  if (!device) return nullptr;
  return std::make_shared<WaylandKeyboardFactory>(std::move(device.value()));
}

}  // namespace lirra::platform::linux_adapters
