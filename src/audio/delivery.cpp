/*
 * Sends a transcript to the focused application in one of three ways: typing it through a fresh
 * keyboard, putting it on the clipboard and pressing Ctrl+V, or only putting it on the clipboard.
 * `deliver` picks the path from the mode. The paste path reuses `set_clipboard`, then waits
 * `paste_delay` before it creates its keyboard, so the clipboard already holds the text when the
 * keystroke goes out. Every failure comes back as a Result whose message names the step that
 * failed.
 */
#include "audio/delivery.h"

#include <string>
#include <thread>

namespace lirra::audio {
namespace {

using platform::Direction;
using platform::Key;

constexpr const char* kClipboardHeld =
    "The native clipboard is not accessible due to being held by another party.";
constexpr const char* kClipboardWriteFailed =
    "Unknown error while interacting with the clipboard: Could not place the specified text to "
    "the clipboard";

// The keyboard lives only for this call. Failing to create it and failing to type both carry the
// same prefix.
Result<> type_text(std::string_view text, platform::KeyboardFactory& keyboards) {
  auto keyboard = keyboards.create();
  if (!keyboard) return fail("couldn't type text: " + keyboard.error());
  if (auto typed = keyboard.value()->text(text); !typed) {
    return fail("couldn't type text: " + typed.error());
  }
  return {};
}

// Ctrl down, the layout's "v", Ctrl up; the first failing step ends it, and the keyboard lets go
// of Ctrl when it is dropped.
Result<> press_paste(platform::Keyboard& keyboard) {
  if (auto step = keyboard.key(Key::Control, Direction::Press); !step) return step;
  if (auto step = keyboard.layout_key(U'v', Direction::Click); !step) return step;
  return keyboard.key(Key::Control, Direction::Release);
}

Result<> paste_text(std::string_view text, platform::KeyboardFactory& keyboards,
                    platform::Clipboard& clipboard, const DeliveryTimings& timings) {
  if (auto placed = set_clipboard(clipboard, text, timings.clipboard_retry_delay); !placed) {
    return placed;
  }
  // Waits `paste_delay`, 90 ms by default, after the clipboard holds the text and before any key
  // goes down.
  std::this_thread::sleep_for(timings.paste_delay);
  auto keyboard = keyboards.create();
  if (!keyboard) return fail("couldn't paste: " + keyboard.error());
  if (auto pressed = press_paste(*keyboard.value()); !pressed) {
    return fail("couldn't paste: " + pressed.error());
  }
  return {};
}

}  // namespace

Result<> set_clipboard(platform::Clipboard& clipboard, std::string_view text,
                       std::chrono::milliseconds retry_delay) {
  // Attempts count from 1. With kClipboardAttempts at 6, a clipboard that stays busy is tried six
  // times with five sleeps of `retry_delay` between them (25 ms at the default 5 ms), then fails
  // with kClipboardHeld. A Failed write is never retried.
  for (int attempt = 1;; ++attempt) {
    switch (clipboard.set_text(text)) {
      case platform::ClipboardWrite::Done:
        return {};
      case platform::ClipboardWrite::Failed:
        return fail(std::string("couldn't set clipboard: ") + kClipboardWriteFailed);
      case platform::ClipboardWrite::Busy:
        break;
    }
    if (attempt == kClipboardAttempts) {
      return fail(std::string("couldn't set clipboard: ") + kClipboardHeld);
    }
    std::this_thread::sleep_for(retry_delay);
  }
}

Result<> deliver(std::string_view text, OutputMode mode, platform::KeyboardFactory& keyboards,
                 platform::Clipboard& clipboard, const DeliveryTimings& timings) {
  switch (mode) {
    case OutputMode::Type:
      return type_text(text, keyboards);
    case OutputMode::Paste:
      return paste_text(text, keyboards, clipboard, timings);
    case OutputMode::Clipboard:
      return set_clipboard(clipboard, text, timings.clipboard_retry_delay);
  }
  // Reached only for a mode value outside the three named ones; it succeeds with nothing
  // delivered.
  return {};
}

}  // namespace lirra::audio
