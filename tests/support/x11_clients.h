#pragma once

// X clients that tests watch the keyboard and clipboard adapters through, on the display that
// DISPLAY names (an XvfbServer sets it):
//
//   lirra::testing::KeyWindow window;       // focused; records the key events it receives
//   window.wait_for_text("one<Enter>two");  // what the presses typed, Enter and Tab as tags
//   lirra::testing::GtkLoop loop;           // a GTK main loop for the GTK clipboard to run on
//   lirra::testing::shared_gtk_loop();      // or the process's one, on the shared Xvfb
//   lirra::testing::read_clipboard();       // what xclip reads from CLIPBOARD (clipboard.h)
//
// Include it after GoogleTest: Xlib defines macros (None, Bool, Status) that clash with its names.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clipboard.h"
#include "platform/linux/x11_handles.h"
#include "xvfb_server.h"

namespace lirra::testing {

// How long a client waits for what it expects before it gives up.
inline constexpr std::chrono::seconds kClientPatience{20};

using platform::linux_adapters::DisplayPtr;

// A connection to the display that DISPLAY names.
inline DisplayPtr open_display() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) throw std::runtime_error("cannot connect to the X display");
  return display;
}

struct KeyRecord {
  bool press = false;
  KeySym keysym = NoSymbol;  // unshifted, as the key's first keysym
  unsigned state = 0;        // modifiers at the event
  std::string text;          // what the press types: the characters, "<Enter>", "<Tab>"
};

// A focused window that records its key events as an application sees them
// (Xutf8LookupString). Its own thread reads the events while the keyboard types, as a real
// client would.
class KeyWindow {
 public:
  KeyWindow() : display_(open_display()) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
    XSelectInput(d, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    im_ = XOpenIM(d, nullptr, nullptr, nullptr);
    if (im_ == nullptr) throw std::runtime_error("XOpenIM failed");
    ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                    window_, XNFocusWindow, window_, nullptr);
    if (ic_ == nullptr) throw std::runtime_error("XCreateIC failed");
    XMapWindow(d, window_);
    XEvent event;
    do {
      XWindowEvent(d, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    load_keymap();
    XSync(d, False);
    reader_ = std::thread([this] { read_events(); });
  }

  ~KeyWindow() {
    stop_ = true;
    reader_.join();
    XDestroyIC(ic_);
    XCloseIM(im_);
    XDestroyWindow(display_.get(), window_);
  }

  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;

  // Waits until the typed text is `expected` or no longer a beginning of it; returns the text.
  std::string wait_for_text(const std::string& expected) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kClientPatience,
                      [&] { return typed_ == expected || !expected.starts_with(typed_); });
    return typed_;
  }

  std::vector<KeyRecord> wait_for_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kClientPatience, [&] { return records_.size() >= count; });
    return records_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    typed_.clear();
    records_.clear();
  }

 private:
  // Toolkits load the keyboard map when they start. Xlib loads it at the first key lookup, and a
  // window whose first key event raced a keymap change would read a stale map.
  void load_keymap() {
    XKeyEvent probe{};
    probe.type = KeyPress;
    probe.display = display_.get();
    probe.window = window_;
    probe.keycode = XKeysymToKeycode(display_.get(), XK_a);
    char buffer[8];
    KeySym sym = NoSymbol;
    XLookupString(&probe, buffer, sizeof buffer, &sym, nullptr);
  }

  void read_events() {
    Display* d = display_.get();
    while (!stop_) {
      pollfd waiter{ConnectionNumber(d), POLLIN, 0};
      ::poll(&waiter, 1, 20);
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (XFilterEvent(&event, None)) continue;
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (event.type == KeyPress || event.type == KeyRelease) record(event.xkey);
      }
    }
  }

  void record(XKeyEvent& event) {
    KeyRecord entry{event.type == KeyPress, XLookupKeysym(&event, 0), event.state, {}};
    if (entry.press) {
      char buffer[64];
      KeySym sym = NoSymbol;
      Status status = 0;
      const int length = Xutf8LookupString(ic_, &event, buffer, sizeof buffer, &sym, &status);
      if (sym == XK_Return) {
        entry.text = "<Enter>";
      } else if (sym == XK_Tab) {
        entry.text = "<Tab>";
      } else if (status == XLookupChars || status == XLookupBoth) {
        entry.text.assign(buffer, static_cast<std::size_t>(length));
      }
    }
    std::lock_guard lock(mutex_);
    typed_ += entry.text;
    records_.push_back(std::move(entry));
    changed_.notify_all();
  }

  DisplayPtr display_;
  Window window_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string typed_;
  std::vector<KeyRecord> records_;
};

// A GTK main loop on a thread of its own, the way the shell runs it on the main thread. GTK keeps
// its display connection until the process ends, so the X server must outlive the process's use
// of GTK.
class GtkLoop {
 public:
  GtkLoop() {
    std::promise<bool> started;
    auto running = started.get_future();
    thread_ = std::thread([&started] {
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value(false);
        return;
      }
      g_idle_add_once(
          [](gpointer promise) { static_cast<std::promise<bool>*>(promise)->set_value(true); },
          &started);
      gtk_main();
    });
    if (!running.get()) {
      thread_.join();
      throw std::runtime_error("GTK could not open the display");
    }
  }
  ~GtkLoop() {
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    thread_.join();
  }
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;

  // The thread the loop runs on: the shell's main thread, as far as a test is concerned.
  std::thread::id thread_id() const { return thread_.get_id(); }

  // Runs `work` on the loop's thread; false when it has not finished within the patience.
  bool run(std::function<void()> work) {
    using Task = std::packaged_task<void()>;
    auto task = std::make_unique<Task>(std::move(work));
    auto done = task->get_future();
    // The source owns the task, so a loop that never gets to it leaves nothing dangling.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Task*>(data))();
          return G_SOURCE_REMOVE;
        },
        task.release(), [](gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)); });
    return done.wait_for(kClientPatience) == std::future_status::ready;
  }

 private:
  std::thread thread_;
};

// The one GTK main loop of a test process, on the process's Xvfb (shared_xvfb), started on first
// use: GTK keeps its display connection until the process ends.
inline GtkLoop& shared_gtk_loop() {
  shared_xvfb();
  static GtkLoop loop;
  return loop;
}

}  // namespace lirra::testing
