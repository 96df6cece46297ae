#pragma once

// How long a shell test waits for the shell (a window, a page's report, an event). A header of
// its own so that programs on the shell harness need none of the other test helpers.

#include <chrono>

namespace lirra::testing {

inline constexpr std::chrono::seconds kShellPatience{60};

}  // namespace lirra::testing
