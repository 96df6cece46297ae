#pragma once

#include <optional>
#include <string_view>

#include "shell/shell.h"

namespace lirra {

// The pill position file's text: two signed 32-bit decimals joined by a comma (blanks around
// them are let pass); none for anything else.
std::optional<shell::Position> parse_overlay_position(std::string_view text);

}  // namespace lirra
