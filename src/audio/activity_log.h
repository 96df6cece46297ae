#pragma once

// One line of the dashboard's activity list.

#include <string_view>

#include "shell/shell.h"
#include "util/json_text.h"

namespace lirra::audio {

inline constexpr const char* kLogEvent = "lirra://log";

// A failure to emit is ignored: nobody could be told about it anyway.
inline void emit_log(shell::App& app, std::string_view line) {
  (void)app.emit(kLogEvent, json_text::quote(line));
}

}  // namespace lirra::audio
