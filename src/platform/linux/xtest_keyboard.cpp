// Synthetic keyboard input on X11 through the XTEST extension.
//
// X has no "type this character" request: a key event carries a key code, and the receiving
// client turns key code and modifier state into a character with the keymap it fetched from the
// server. So a character is typed by pressing the key (and the modifiers) that give it in the
// current layout. A character the layout lacks is typed on a free key code that is mapped to the
// character's keysym for the length of the text and mapped back to nothing afterwards.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/linux/adapters.h"
#include "platform/linux/keyboard_input.h"
#include "platform/linux/x11_handles.h"

namespace lirra::platform::linux_adapters {
namespace {

// A client fetches the keymap when it translates the first key event after a keymap change, and
// that may be a while after the event was sent. Restoring a free key code too early would make
// the client read the restored (empty) mapping, so the restore waits this long after the events.
constexpr std::chrono::milliseconds kKeymapSettle{200};

constexpr int kModifierCount = 8;  // Shift, Lock, Control, Mod1 ... Mod5

bool is_latin1_keysym(unsigned long value) {
  return (value >= 0x20 && value <= 0x7e) || (value >= 0xa0 && value <= 0xff);
}

// The character a keysym stands for, for the keysyms that stand for one directly: Latin-1 keysyms
// equal their code point, Unicode keysyms are 0x01000000 + code point.
std::optional<char32_t> keysym_character(KeySym sym) {
  if (is_latin1_keysym(sym)) return static_cast<char32_t>(sym);
  if (sym >= 0x01000100 && sym <= 0x0110ffff) return static_cast<char32_t>(sym - 0x01000000);
  return std::nullopt;
}

KeySym character_keysym(char32_t character) {
  if (is_latin1_keysym(character)) return character;
  return 0x01000000 + static_cast<KeySym>(character);
}

// Modifier keys that set their modifier while held, unlike Caps Lock or Num Lock, which toggle,
// and Mode_switch, which switches the group.
bool is_holdable_modifier(KeySym sym) {
  switch (sym) {
    case XK_Shift_L:
    case XK_Shift_R:
    case XK_Control_L:
    case XK_Control_R:
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
    case XK_ISO_Level3_Shift:
    case XK_ISO_Level5_Shift:
      return true;
    default:
      return false;
  }
}

// A key to press, with the modifier keys that are held around it.
struct Stroke {
  KeyCode key = 0;
  std::vector<KeyCode> modifiers;
};

// The shift level that `mods` selects in a key type.
int level_for(const XkbKeyTypeRec& type, unsigned mods) {
  const unsigned relevant = mods & type.mods.mask;
  for (int i = 0; i < type.map_count; ++i) {
    const XkbKTMapEntryRec& entry = type.map[i];
    if (entry.active && entry.mods.mask == relevant) return entry.level;
  }
  return 0;
}

// The layout as the server has it when the keyboard is created: key types, keysyms, and which key
// to hold for each modifier.
class Layout {
 public:
  static Result<Layout> load(Display* display) {
    XkbDescHandle xkb(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!xkb || !xkb->map) return fail("couldn't read the keyboard layout from the X server");
    ModifierMapPtr modifiers(XGetModifierMapping(display));
    if (!modifiers) return fail("couldn't read the modifier keys from the X server");
    Layout layout(std::move(xkb));
    layout.find_modifier_keys(*modifiers);
    layout.find_free_keys();
    return layout;
  }

  // For every character the layout gives in `group`, the stroke that gives it with no modifier
  // locked. The stroke with the fewest modifiers wins; among equals, the lowest key code.
  std::unordered_map<char32_t, Stroke> strokes(int group) const {
    std::unordered_map<char32_t, Stroke> found;
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      add_strokes(static_cast<KeyCode>(code), group, found);
    }
    return found;
  }

  // Key codes that have no keysym at all, free to borrow for a character.
  const std::vector<KeyCode>& free_keys() const { return free_keys_; }

 private:
  explicit Layout(XkbDescHandle xkb) : xkb_(std::move(xkb)) {}

  // After `find_modifier_keys`: a modifier key is never free.
  void find_free_keys() {
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      const auto key = static_cast<KeyCode>(code);
      if (XkbKeyNumSyms(xkb_.get(), key) == 0 && !is_modifier_key(key)) free_keys_.push_back(key);
    }
  }

  void find_modifier_keys(const XModifierKeymap& map) {
    for (int bit = 0; bit < kModifierCount; ++bit) {
      for (int k = 0; k < map.max_keypermod; ++k) {
        const KeyCode key = map.modifiermap[bit * map.max_keypermod + k];
        if (key == 0) continue;
        modifier_keys_.push_back(key);
        if (hold_key_[static_cast<std::size_t>(bit)] == 0 &&
            is_holdable_modifier(base_keysym(key))) {
          hold_key_[static_cast<std::size_t>(bit)] = key;
        }
      }
    }
  }

  bool is_modifier_key(KeyCode key) const {
    return std::find(modifier_keys_.begin(), modifier_keys_.end(), key) != modifier_keys_.end();
  }

  KeySym base_keysym(KeyCode key) const {
    if (XkbKeyNumSyms(xkb_.get(), key) == 0) return NoSymbol;
    return XkbKeySymEntry(xkb_.get(), key, 0, 0);
  }

  // The group a key uses when `group` is the keyboard's group: a key with fewer groups brings
  // the number into its range as its group information says.
  int key_group(KeyCode key, int group) const {
    const int groups = XkbKeyNumGroups(xkb_.get(), key);
    if (groups == 0) return -1;
    if (group < groups) return group;
    const unsigned info = XkbKeyGroupInfo(xkb_.get(), key);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange:
        return groups - 1;
      case XkbRedirectIntoRange: {
        const int target = XkbOutOfRangeGroupNumber(info);
        return target < groups ? target : 0;
      }
      default:
        return group % groups;
    }
  }

  bool holdable(unsigned mods) const {
    for (int bit = 0; bit < kModifierCount; ++bit) {
      if ((mods & (1u << bit)) != 0 && hold_key_[static_cast<std::size_t>(bit)] == 0) return false;
    }
    return true;
  }

  // The fewest modifiers to hold so that the key shows `level`.
  std::optional<unsigned> mods_for_level(const XkbKeyTypeRec& type, int level) const {
    std::vector<unsigned> candidates = {0};
    for (int i = 0; i < type.map_count; ++i) {
      if (type.map[i].active) candidates.push_back(type.map[i].mods.mask);
    }
    std::optional<unsigned> best;
    for (const unsigned mods : candidates) {
      if (!holdable(mods) || level_for(type, mods) != level) continue;
      if (!best || std::popcount(mods) < std::popcount(*best)) best = mods;
    }
    return best;
  }

  void add_strokes(KeyCode key, int keyboard_group,
                   std::unordered_map<char32_t, Stroke>& found) const {
    const int group = key_group(key, keyboard_group);
    if (group < 0) return;
    const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb_.get(), key, group);
    const int width = XkbKeyGroupWidth(xkb_.get(), key, group);
    for (int level = 0; level < width && level < type.num_levels; ++level) {
      const auto character = keysym_character(XkbKeySymEntry(xkb_.get(), key, level, group));
      if (!character) continue;
      const auto mods = mods_for_level(type, level);
      if (!mods) continue;
      Stroke stroke{key, modifier_keys_for(*mods)};
      const auto it = found.find(*character);
      if (it == found.end() || stroke.modifiers.size() < it->second.modifiers.size()) {
        found[*character] = std::move(stroke);
      }
    }
  }

  std::vector<KeyCode> modifier_keys_for(unsigned mods) const {
    std::vector<KeyCode> keys;
    for (int bit = 0; bit < kModifierCount; ++bit) {
      if ((mods & (1u << bit)) != 0) keys.push_back(hold_key_[static_cast<std::size_t>(bit)]);
    }
    return keys;
  }

  XkbDescHandle xkb_;
  std::array<KeyCode, kModifierCount> hold_key_{};
  std::vector<KeyCode> modifier_keys_;
  std::vector<KeyCode> free_keys_;
};

// Characters the layout has no key for, each on a free key code while a stretch of text is typed.
// All of a stretch's characters are mapped before its first key goes down: a client then reads
// every keymap change before the key events, however it batches its keymap refreshes.
class BorrowedKeys {
 public:
  BorrowedKeys(Display* display, std::vector<KeyCode> free)
      : display_(display), free_(std::move(free)) {}
  ~BorrowedKeys() { restore(); }
  BorrowedKeys(const BorrowedKeys&) = delete;
  BorrowedKeys& operator=(const BorrowedKeys&) = delete;

  std::size_t capacity() const { return free_.size(); }

  // `characters` are distinct and at most `capacity()`; earlier ones must be restored first.
  void map(const std::vector<char32_t>& characters) {
    for (const char32_t character : characters) {
      const KeyCode key = free_[mapped_.size()];
      // Both levels carry the keysym, so that a held Shift leaves the character as it is.
      KeySym syms[2] = {character_keysym(character), character_keysym(character)};
      XChangeKeyboardMapping(display_, key, 2, syms, 1);
      mapped_.emplace(character, key);
    }
    XSync(display_, False);
  }

  KeyCode key_for(char32_t character) const { return mapped_.at(character); }

  // Maps every borrowed key code back to nothing, once the clients have had time to read the
  // borrowed mapping for the events already sent.
  void restore() {
    if (mapped_.empty()) return;
    XSync(display_, False);
    std::this_thread::sleep_for(kKeymapSettle);
    for (const auto& [character, key] : mapped_) {
      KeySym nothing[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display_, key, 2, nothing, 1);
    }
    XSync(display_, False);
    mapped_.clear();
  }

 private:
  Display* display_;
  std::vector<KeyCode> free_;
  std::unordered_map<char32_t, KeyCode> mapped_;
};

// Caps Lock would turn the case of every cased character, also of those on borrowed keys, where
// clients apply it themselves. It is switched off for the length of a text by clicking the Caps
// Lock key, as the user would, and switched on again the same way.
class CapsLockPause {
 public:
  explicit CapsLockPause(Display* display)
      : display_(display), key_(XKeysymToKeycode(display, XK_Caps_Lock)) {
    toggle();
  }
  ~CapsLockPause() { toggle(); }
  CapsLockPause(const CapsLockPause&) = delete;
  CapsLockPause& operator=(const CapsLockPause&) = delete;

 private:
  void toggle() {
    if (key_ == 0) return;
    XTestFakeKeyEvent(display_, key_, True, CurrentTime);
    XTestFakeKeyEvent(display_, key_, False, CurrentTime);
    XSync(display_, False);
  }

  Display* display_;
  KeyCode key_;
};

// One step of typing a text: a stroke from the layout, or a character for a borrowed key.
using TypingStep = std::variant<Stroke, char32_t>;

class XTestKeyboard : public Keyboard {
 public:
  XTestKeyboard(DisplayPtr display, Layout layout)
      : display_(std::move(display)), layout_(std::move(layout)) {}

  ~XTestKeyboard() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) send(*it, false);
    XSync(display_.get(), False);
  }

  Result<> text(std::string_view utf8) override {
    const auto characters = characters_to_type(utf8);
    if (!characters) return Failure{characters.error()};
    const XkbStateRec state = keyboard_state();
    auto steps = plan(characters.value(), state.group);
    if (!steps) return Failure{steps.error()};
    std::optional<CapsLockPause> pause;
    if ((state.locked_mods & LockMask) != 0) pause.emplace(display_.get());
    type(steps.value());
    return {};
  }

  Result<> key(Key key, Direction direction) override {
    auto stroke = named_key(key);
    if (!stroke) return Failure{stroke.error()};
    apply(stroke.value(), direction);
    return {};
  }

  Result<> layout_key(char32_t character, Direction direction) override {
    // The key and shift state the layout assigns, whatever Caps Lock would make of it.
    const auto strokes = layout_.strokes(keyboard_state().group);
    const auto it = strokes.find(character);
    if (it == strokes.end()) {
      return no_layout_key();
    }
    apply(it->second, direction);
    return {};
  }

 private:
  Result<Stroke> keysym_key(KeySym sym, const char* name) {
    const KeyCode code = XKeysymToKeycode(display_.get(), sym);
    if (code == 0) {
      return invalid_input(std::string("the current keyboard has no ") + name + " key");
    }
    return Stroke{code, {}};
  }

  Result<Stroke> named_key(Key key) {
    switch (key) {
      case Key::Control:
        return keysym_key(XK_Control_L, "Control");
      case Key::Enter:
        return keysym_key(XK_Return, "Enter");
      case Key::Tab:
        return keysym_key(XK_Tab, "Tab");
    }
    return invalid_input("unknown key");
  }

  XkbStateRec keyboard_state() {
    XkbStateRec state{};
    XkbGetState(display_.get(), XkbUseCoreKbd, &state);
    return state;
  }

  // Every step of the text, decided before the first key goes down so that a text that cannot be
  // typed is refused whole.
  Result<std::vector<TypingStep>> plan(const std::u32string& characters, int group) {
    const auto strokes = layout_.strokes(group);
    std::optional<Stroke> enter;
    std::optional<Stroke> tab;
    bool borrows = false;
    std::vector<TypingStep> steps;
    steps.reserve(characters.size());
    for (const char32_t character : characters) {
      if (character == U'\n' || character == U'\t') {
        auto& slot = character == U'\n' ? enter : tab;
        if (!slot) {
          auto found = named_key(character == U'\n' ? Key::Enter : Key::Tab);
          if (!found) return Failure{found.error()};
          slot = std::move(found.value());
        }
        steps.emplace_back(*slot);
      } else if (const auto it = strokes.find(character); it != strokes.end()) {
        steps.emplace_back(it->second);
      } else {
        steps.emplace_back(character);
        borrows = true;
      }
    }
    if (borrows && layout_.free_keys().empty()) {
      return invalid_input("the keyboard has no free key code for a character outside the layout");
    }
    return steps;
  }

  // Types the steps in stretches that need no more borrowed key codes than there are free ones.
  void type(const std::vector<TypingStep>& steps) {
    BorrowedKeys borrowed(display_.get(), layout_.free_keys());
    std::size_t begin = 0;
    while (begin < steps.size()) {
      std::vector<char32_t> characters;
      const std::size_t end = stretch_end(steps, begin, borrowed.capacity(), characters);
      borrowed.map(characters);
      for (std::size_t i = begin; i < end; ++i) {
        if (const auto* stroke = std::get_if<Stroke>(&steps[i])) {
          click(*stroke);
        } else {
          click(Stroke{borrowed.key_for(std::get<char32_t>(steps[i])), {}});
        }
      }
      borrowed.restore();
      begin = end;
    }
    XSync(display_.get(), False);
  }

  // The end of the longest stretch from `begin` with at most `capacity` distinct characters to
  // borrow keys for, which it collects in `characters`.
  static std::size_t stretch_end(const std::vector<TypingStep>& steps, std::size_t begin,
                                 std::size_t capacity, std::vector<char32_t>& characters) {
    std::size_t end = begin;
    for (; end < steps.size(); ++end) {
      const auto* character = std::get_if<char32_t>(&steps[end]);
      if (character == nullptr ||
          std::find(characters.begin(), characters.end(), *character) != characters.end()) {
        continue;
      }
      if (characters.size() == capacity) break;
      characters.push_back(*character);
    }
    return end;
  }

  void send(KeyCode code, bool press) {
    XTestFakeKeyEvent(display_.get(), code, press ? True : False, CurrentTime);
  }

  void click(const Stroke& stroke) {
    for (const KeyCode modifier : stroke.modifiers) send(modifier, true);
    send(stroke.key, true);
    send(stroke.key, false);
    for (auto it = stroke.modifiers.rbegin(); it != stroke.modifiers.rend(); ++it) {
      send(*it, false);
    }
  }

  void press(const Stroke& stroke) {
    for (const KeyCode modifier : stroke.modifiers) {
      send(modifier, true);
      held_.push_back(modifier);
    }
    send(stroke.key, true);
    held_.push_back(stroke.key);
  }

  void release(const Stroke& stroke) {
    send(stroke.key, false);
    forget(stroke.key);
    for (auto it = stroke.modifiers.rbegin(); it != stroke.modifiers.rend(); ++it) {
      send(*it, false);
      forget(*it);
    }
  }

  void forget(KeyCode code) {
    const auto it = std::find(held_.rbegin(), held_.rend(), code);
    if (it != held_.rend()) held_.erase(std::next(it).base());
  }

  void apply(const Stroke& stroke, Direction direction) {
    switch (direction) {
      case Direction::Press:
        press(stroke);
        break;
      case Direction::Release:
        release(stroke);
        break;
      case Direction::Click:
        click(stroke);
        break;
    }
    XSync(display_.get(), False);
  }

  DisplayPtr display_;
  Layout layout_;
  std::vector<KeyCode> held_;  // in the order pressed
};

class XTestKeyboardFactory : public KeyboardFactory {
 public:
  Result<std::unique_ptr<Keyboard>> create() override {
    const char* name = std::getenv("DISPLAY");
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) {
      return fail(name && *name ? "couldn't open the X display \"" + std::string(name) + "\""
                                : std::string("couldn't open the X display: DISPLAY is not set"));
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
      return fail("the X server has no XTEST extension for synthetic input");
    }
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (!XkbQueryExtension(display.get(), &opcode, &event_base, &error_base, &major, &minor)) {
      return fail("the X server has no XKEYBOARD extension");
    }
    auto layout = Layout::load(display.get());
    if (!layout) return Failure{layout.error()};
    return std::unique_ptr<Keyboard>(
        std::make_unique<XTestKeyboard>(std::move(display), std::move(layout.value())));
  }
};

}  // namespace

std::shared_ptr<KeyboardFactory> make_keyboard() {
  return std::make_shared<XTestKeyboardFactory>();
}

}  // namespace lirra::platform::linux_adapters
