#pragma once

// Putting a new executable in place of the old one in a single step: a crash or a full disk at
// any point leaves either the old program or the new one, never a mix.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace lirra::updater {

// The file the running process was started from.
Result<std::filesystem::path> running_executable();

// Writes `bytes` to a new file beside `target`, makes it executable, flushes it to disk and
// renames it over `target`. On failure `target` is as it was and no new file remains. New files
// that earlier installations left beside `target` (a run killed while writing one) go first.
Result<> replace_executable(const std::filesystem::path& target, std::string_view bytes);

// Removes the new files that installations over `target` left behind, and nothing else: only
// files of this process's user under the installation's own name pattern, and none that an
// installation is still writing.
void remove_leftover_update_files(const std::filesystem::path& target);

}  // namespace lirra::updater
