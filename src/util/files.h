#pragma once

#include <filesystem>

namespace lirra {

// Whether anything is at `path`; an entry that cannot be queried counts as absent.
inline bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace lirra
