#include "shell/gtk/global_shortcuts.h"
#include "platform/linux/x11_handles.h"
#include "util/fatal.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace lirra::shell::gtk {

using platform::linux_adapters::DisplayPtr;
using platform::linux_adapters::ModifierMapPtr;
namespace {

constexpr std::chrono::milliseconds kReleasePoll{50};

// The modifiers an accelerator can name; every other bit of a key event's state is ignored.
constexpr unsigned kAcceleratorModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

std::optional<KeySym> keysym_for(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key.size() == 7 && key.starts_with("Numpad")) return XK_KP_0 + (key[6] - '0');
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    return XK_F1 + (std::stoi(key.substr(1)) - 1);
  }
  static const std::array<std::pair<std::string_view, KeySym>, 27> kNamed{{
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Tab", XK_Tab},
      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Page_Up},
      {"PageDown", XK_Page_Down},
      {"Up", XK_Up},
      {"Down", XK_Down},
      {"Left", XK_Left},
      {"Right", XK_Right},
      {"Minus", XK_minus},
      {"Plus", XK_plus},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Backquote", XK_grave},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Equal", XK_equal},
  }};
  for (const auto& [name, sym] : kNamed) {
    if (key == name) return sym;
  }
  return std::nullopt;
}

unsigned x_modifiers(std::uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & Accelerator::Shift) mask |= ShiftMask;
  if (modifiers & Accelerator::Control) mask |= ControlMask;
  if (modifiers & Accelerator::Alt) mask |= Mod1Mask;
  if (modifiers & Accelerator::Super) mask |= Mod4Mask;
  return mask;
}

// The modifier bit that NumLock sets; which ModN it is depends on the keymap.
unsigned numlock_mask(Display* display) {
  const KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
  if (numlock == 0) return 0;
  const ModifierMapPtr map(XGetModifierMapping(display));
  if (!map) return 0;
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int slot = 0; slot < map->max_keypermod; ++slot) {
      if (map->modifiermap[modifier * map->max_keypermod + slot] == numlock) return 1u << modifier;
    }
  }
  return 0;
}

// The accelerator's modifiers with every combination of CapsLock and NumLock, which X counts as
// modifiers too: a grab of F4 alone would not fire while NumLock is on.
std::vector<unsigned> grab_masks(unsigned modifiers, unsigned numlock) {
  std::vector<unsigned> masks;
  for (const unsigned locks : {0u, unsigned{LockMask}, numlock, LockMask | numlock}) {
    const unsigned mask = modifiers | locks;
    if (std::find(masks.begin(), masks.end(), mask) == masks.end()) masks.push_back(mask);
  }
  return masks;
}

// Collects the X errors of one display while it lives. X reports a refused grab only
// asynchronously, through the process-wide error handler; errors of other connections go on to
// the handler that was installed before.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : lock_(swap_mutex()), display_(display) {
    current() = this;
    previous().store(XSetErrorHandler(&ErrorTrap::handle));
  }
  ~ErrorTrap() {
    XSetErrorHandler(previous().load());
    current() = nullptr;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // The first error since the trap was set, after every request sent so far has been answered.
  std::optional<int> first_error() {
    XSync(display_, False);
    return error_;
  }

 private:
  static std::mutex& swap_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static ErrorTrap*& current() {
    static thread_local ErrorTrap* trap = nullptr;
    return trap;
  }
  static std::atomic<XErrorHandler>& previous() {
    static std::atomic<XErrorHandler> handler = nullptr;
    return handler;
  }

  static int handle(Display* display, XErrorEvent* event) {
    ErrorTrap* trap = current();
    if (trap != nullptr && trap->display_ == display) {
      if (!trap->error_) trap->error_ = event->error_code;
      return 0;
    }
    const XErrorHandler next = previous().load();
    return next != nullptr ? next(display, event) : 0;
  }

  std::lock_guard<std::mutex> lock_;
  Display* display_;
  std::optional<int> error_;
};

std::string error_text(Display* display, int code) {
  std::array<char, 256> text{};
  XGetErrorText(display, code, text.data(), static_cast<int>(text.size()));
  return text.data();
}

}  // namespace

struct Grab {
  KeyCode keycode = 0;
  unsigned modifiers = 0;
  std::vector<unsigned> masks;  // every mask the key is grabbed with
  std::string text;
};

struct ReleaseWatch {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

struct GlobalShortcuts::State {
  explicit State(Callback on_shortcut) : callback(std::move(on_shortcut)) {}

  const Callback callback;

  // The connection that holds the grabs and receives the presses; the main loop reads it.
  std::mutex display_mutex;
  DisplayPtr display;
  std::string display_name;
  // With detectable auto-repeat the server sends a held key's repeats as presses alone, so a
  // release event is a real one.
  bool releases_are_real = false;
  std::vector<Grab> grabs;
  GSource* source = nullptr;

  // Keys whose release is being watched, and the threads that watch them.
  struct HeldKey {
    bool releasing = false;                    // the key is up; its release is being delivered
    bool went_up = false;                      // X reported its release; the poll may lag
    std::optional<std::string> pressed_again;  // a press that came meanwhile
  };
  std::mutex watch_mutex;
  std::condition_variable watch_changed;  // stopping, or a watched key went up
  bool stopping = false;
  std::map<KeyCode, HeldKey> held;
  std::list<ReleaseWatch> watches;
  // Presses held back until their key's earlier release had gone out; the main loop delivers them.
  std::vector<std::pair<KeyCode, std::string>> replays;

  void dispatch_events();
  void deliver_press(KeyCode keycode, const std::string& text);
  void note_release(KeyCode keycode);
  void watch_release(KeyCode keycode, const std::string& text, std::atomic<bool>& done);
  bool key_is_down(Display* poll_display, KeyCode keycode);
  void reap_finished_watches();
  void stop_watches();
};

namespace {

struct EventSource {
  GSource base;
  GlobalShortcuts::State* state;
  gpointer fd_tag;
};

bool events_queued(GlobalShortcuts::State& state) {
  {
    std::lock_guard lock(state.watch_mutex);
    if (!state.replays.empty()) return true;
  }
  std::lock_guard lock(state.display_mutex);
  return XEventsQueued(state.display.get(), QueuedAlready) > 0;
}

// Xlib may already have read events off the socket (during any reply it waited for), so the
// source is ready when its queue holds events, not only when the socket is readable.
gboolean source_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return events_queued(*reinterpret_cast<EventSource*>(source)->state);
}

gboolean source_check(GSource* source) {
  auto* self = reinterpret_cast<EventSource*>(source);
  if (g_source_query_unix_fd(source, self->fd_tag) & G_IO_IN) return TRUE;
  return events_queued(*self->state);
}

gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<EventSource*>(source)->state->dispatch_events();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kSourceFuncs = {source_prepare, source_check, source_dispatch,
                             nullptr,        nullptr,      nullptr};

GSource* attach_event_source(GlobalShortcuts::State& state) {
  GSource* source = g_source_new(&kSourceFuncs, sizeof(EventSource));
  auto* self = reinterpret_cast<EventSource*>(source);
  self->state = &state;
  self->fd_tag = g_source_add_unix_fd(source, ConnectionNumber(state.display.get()), G_IO_IN);
  g_source_set_name(source, "lirra global shortcuts");
  g_source_attach(source, g_main_context_default());
  return source;
}

}  // namespace

void GlobalShortcuts::State::dispatch_events() {
  struct KeyEvent {
    KeyCode keycode;
    std::string text;  // the shortcut a press is for; empty for a release
    bool press;
  };
  std::vector<KeyEvent> events;
  {
    std::lock_guard lock(watch_mutex);
    for (auto& [keycode, text] : replays) events.push_back({keycode, std::move(text), true});
    replays.clear();
  }
  {
    std::lock_guard lock(display_mutex);
    Display* d = display.get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (event.type == KeyRelease && releases_are_real) {
        events.push_back({static_cast<KeyCode>(event.xkey.keycode), {}, false});
        continue;
      }
      if (event.type != KeyPress) continue;
      const unsigned modifiers = event.xkey.state & kAcceleratorModifiers;
      for (const Grab& grab : grabs) {
        if (grab.keycode == event.xkey.keycode && grab.modifiers == modifiers) {
          events.push_back({grab.keycode, grab.text, true});
          break;
        }
      }
    }
  }
  // In the order they happened: a release read in the same batch as its press belongs to it.
  for (const auto& event : events) {
    if (event.press) {
      deliver_press(event.keycode, event.text);
    } else {
      note_release(event.keycode);
    }
  }
}

void GlobalShortcuts::State::note_release(KeyCode keycode) {
  {
    std::lock_guard lock(watch_mutex);
    const auto key = held.find(keycode);
    if (key == held.end()) return;
    key->second.went_up = true;
  }
  // The watcher delivers the release now instead of at its next poll.
  watch_changed.notify_all();
}

void GlobalShortcuts::State::deliver_press(KeyCode keycode, const std::string& text) {
  {
    std::lock_guard lock(watch_mutex);
    if (stopping) return;
    const auto [key, fresh] = held.try_emplace(keycode);
    if (!fresh) {
      // While the key is down this is its auto-repeat. Once it is up, a press is a new one
      // that must wait for the release being delivered, so the two cannot swap places. The key
      // may have gone up before the poll noticed: the press callback still ran, or the press
      // came within a poll period.
      if (key->second.releasing || key->second.went_up) key->second.pressed_again = text;
      return;
    }
  }
  // The press goes out before the watcher exists, so its release can never overtake it.
  callback(text, ShortcutState::Pressed);

  std::lock_guard lock(watch_mutex);
  reap_finished_watches();
  if (stopping) {
    held.erase(keycode);
    return;
  }
  ReleaseWatch& watch = watches.emplace_back();
  watch.thread = spawn_thread(
      [this, keycode, text, done = watch.done] { watch_release(keycode, text, *done); });
}

bool GlobalShortcuts::State::key_is_down(Display* poll_display, KeyCode keycode) {
  std::array<char, 32> keys{};
  XQueryKeymap(poll_display, keys.data());
  return (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1u;
}

void GlobalShortcuts::State::watch_release(KeyCode keycode, const std::string& text,
                                           std::atomic<bool>& done) {
  // A connection of this thread's own: Xlib connections are not shared between threads here.
  // Without one the key cannot be watched, and a release at once beats one that never comes.
  const DisplayPtr poll_display(XOpenDisplay(display_name.c_str()));
  bool stopped = false;
  while (poll_display) {
    std::unique_lock lock(watch_mutex);
    const auto up = [&] { return held[keycode].went_up; };
    if (watch_changed.wait_for(lock, kReleasePoll, [&] { return stopping || up(); }) && stopping) {
      stopped = true;
      break;
    }
    // X reported the release (a key pressed again since is down once more, yet its first
    // release is due).
    if (up()) break;
    lock.unlock();
    if (!key_is_down(poll_display.get(), keycode)) break;
  }
  {
    std::lock_guard lock(watch_mutex);
    held[keycode].releasing = true;
  }
  if (!stopped) callback(text, ShortcutState::Released);

  bool replay = false;
  {
    std::lock_guard lock(watch_mutex);
    auto again = std::move(held[keycode].pressed_again);
    held.erase(keycode);
    if (again && !stopping) {
      replays.emplace_back(keycode, std::move(*again));
      replay = true;
    }
    done.store(true);
  }
  if (replay) g_main_context_wakeup(g_main_context_default());
}

void GlobalShortcuts::State::reap_finished_watches() {
  for (auto it = watches.begin(); it != watches.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = watches.erase(it);
    } else {
      ++it;
    }
  }
}

void GlobalShortcuts::State::stop_watches() {
  std::list<ReleaseWatch> running;
  {
    std::lock_guard lock(watch_mutex);
    stopping = true;
    running.swap(watches);
  }
  watch_changed.notify_all();
  for (ReleaseWatch& watch : running) watch.thread.join();
}

GlobalShortcuts::GlobalShortcuts(Callback callback)
    : state_(std::make_shared<State>(std::move(callback))) {
  state_->display.reset(XOpenDisplay(nullptr));
  if (!state_->display) return;
  state_->display_name = DisplayString(state_->display.get());
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(state_->display.get(), True, &detectable);
  state_->releases_are_real = detectable == True;
  state_->source = attach_event_source(*state_);
}

GlobalShortcuts::~GlobalShortcuts() {
  if (state_->source != nullptr) {
    g_source_destroy(state_->source);
    g_source_unref(state_->source);
  }
  state_->stop_watches();
  if (state_->display) {
    (void)unregister_all();
  }
}

Result<> GlobalShortcuts::register_shortcut(const Accelerator& accelerator) {
  std::lock_guard lock(state_->display_mutex);
  Display* display = state_->display.get();
  if (display == nullptr) {
    return fail("cannot register the shortcut " + accelerator.text +
                ": there is no connection to the X display");
  }
  const auto keysym = keysym_for(accelerator.key);
  if (!keysym) return fail("the key " + accelerator.key + " has no X11 key symbol");
  const KeyCode keycode = XKeysymToKeycode(display, *keysym);
  if (keycode == 0) {
    return fail("no key of this keyboard gives " + accelerator.key + " for the shortcut " +
                accelerator.text);
  }
  const unsigned modifiers = x_modifiers(accelerator.modifiers);
  for (const Grab& grab : state_->grabs) {
    if (grab.keycode == keycode && grab.modifiers == modifiers) return {};
  }

  Grab grab{keycode, modifiers, grab_masks(modifiers, numlock_mask(display)), accelerator.text};
  const ::Window root = DefaultRootWindow(display);
  std::optional<int> error;
  {
    ErrorTrap trap(display);
    for (const unsigned mask : grab.masks) {
      XGrabKey(display, keycode, mask, root, False, GrabModeAsync, GrabModeAsync);
    }
    error = trap.first_error();
    if (error) {
      // Whichever of the masks did succeed must not linger as a half registration.
      for (const unsigned mask : grab.masks) XUngrabKey(display, keycode, mask, root);
      XSync(display, False);
    }
  }
  if (error == BadAccess) {
    return fail("the shortcut " + accelerator.text + " is already taken by another program");
  }
  if (error) {
    return fail("the X server refused the shortcut " + accelerator.text + ": " +
                error_text(display, *error));
  }
  state_->grabs.push_back(std::move(grab));
  return {};
}

Result<> GlobalShortcuts::unregister_all() {
  std::lock_guard lock(state_->display_mutex);
  Display* display = state_->display.get();
  if (display == nullptr) return {};
  const ::Window root = DefaultRootWindow(display);
  std::optional<int> error;
  {
    ErrorTrap trap(display);
    for (const Grab& grab : state_->grabs) {
      for (const unsigned mask : grab.masks) XUngrabKey(display, grab.keycode, mask, root);
    }
    error = trap.first_error();
  }
  state_->grabs.clear();
  if (error)
    return fail("the X server refused to release the shortcuts: " + error_text(display, *error));
  return {};
}

}  // namespace lirra::shell::gtk
