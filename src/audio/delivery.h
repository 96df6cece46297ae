#pragma once

// Delivery of a transcript to the focused application: typed, pasted, or left on the clipboard.

#include <chrono>
#include <string_view>

#include "audio/config.h"
#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "util/result.h"

namespace lirra::audio {

inline constexpr int kClipboardAttempts = 6;

// The waits of a delivery. The defaults are the program's; tests shorten them.
struct DeliveryTimings {
  // Between putting the text on the clipboard and pressing Ctrl+V.
  std::chrono::milliseconds paste_delay{90};
  // Between two attempts to open a clipboard that another party holds.
  std::chrono::milliseconds clipboard_retry_delay{5};
};

// Puts `text` on the clipboard, trying again while another party holds it. Fails with
// "couldn't set clipboard: " and the reason.
Result<> set_clipboard(
    platform::Clipboard& clipboard, std::string_view text,
    std::chrono::milliseconds retry_delay = DeliveryTimings{}.clipboard_retry_delay);

// Delivers `text` as `mode` says. A keyboard is created for this delivery alone; when it goes,
// it releases whatever it still holds down.
Result<> deliver(std::string_view text, OutputMode mode, platform::KeyboardFactory& keyboards,
                 platform::Clipboard& clipboard, const DeliveryTimings& timings = {});

}  // namespace lirra::audio
