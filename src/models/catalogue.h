#pragma once

// The five supported speech models, the per-user models folder, and the model commands that only
// look at the folder. Whether a model is downloaded is decided each time by its file existing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "util/result.h"

namespace lirra {

struct ModelInfo {
  std::string id;
  std::string label;
  std::string description;
  std::string file;
  std::string sha256;  // lower-case hex
  std::uint32_t size_mb = 0;
  bool multilingual = false;
};

namespace models {

std::vector<ModelInfo> catalogue();

// Exact, case-sensitive match on the whole id.
std::optional<ModelInfo> find_model(const std::string& id);

// Creates the folder, with its parents, on every call.
Result<std::filesystem::path> models_dir(shell::App& app);

// The path of the model's file, whether or not it exists; an unknown id touches no folder.
Result<std::filesystem::path> model_path(shell::App& app, const std::string& id);

// The bodies of the `list_models` and `delete_model` commands: a JSON answer text.
Result<std::string> list_models(shell::App& app);
Result<std::string> delete_model(shell::App& app, const std::string& id);

}  // namespace models
}  // namespace lirra
