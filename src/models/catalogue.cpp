/*
 * Holds the fixed list of models and answers the model commands by looking only at the per-user
 * models folder. Each call of catalogue builds a fresh list; find_model scans it, and model_path
 * joins the folder from models_dir with the model's file name. list_models and delete_model turn
 * these results into JSON answer text, and whether a model counts as downloaded depends on its
 * file existing at that moment.
 */
#include "models/catalogue.h"

#include "util/files.h"
#include "util/json_text.h"

namespace lirra::models {
namespace {

// Built by hand: text fields go through json_text::quote, while the size and the flags are written
// bare, e.g. {"id":"tiny.en",...,"sizeMb":75,"multilingual":false,"downloaded":true}.
std::string listing_json(const ModelInfo& model, bool downloaded) {
  auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };
  return "{\"id\":" + json_text::quote(model.id) + ",\"label\":" + json_text::quote(model.label) +
         ",\"description\":" + json_text::quote(model.description) +
         ",\"sizeMb\":" + std::to_string(model.size_mb) +
         ",\"multilingual\":" + boolean(model.multilingual) +
         ",\"downloaded\":" + boolean(downloaded) + "}";
}

}  // namespace

// Each entry follows ModelInfo's field order: id, label, description, file, sha256, size_mb,
// multilingual.
std::vector<ModelInfo> catalogue() {
  return {
      {"tiny.en", "Fast", "Quickest, lower accuracy — good for short notes or slower machines.",
       "ggml-tiny.en.bin", "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f", 75,
       false},
      {"base.en", "Balanced", "Solid speed and accuracy for everyday dictation.",
       "ggml-base.en.bin", "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002", 142,
       false},
      {"small.en", "Accurate", "Slower, but better with accents, jargon, and background noise.",
       "ggml-small.en.bin", "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d", 466,
       false},
      {"small", "Multilingual", "Accurate model for dictating in 90+ languages.", "ggml-small.bin",
       "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 466, true},
      {"large-v3-turbo", "Most accurate",
       "Best accuracy, works in every language. Largest download.", "ggml-large-v3-turbo-q5_0.bin",
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 547, true},
  };
}

std::optional<ModelInfo> find_model(const std::string& id) {
  // The whole list is rebuilt on every lookup, and a copy of the first matching entry is returned.
  for (auto& model : catalogue()) {
    if (model.id == id) return model;
  }
  return std::nullopt;
}

Result<std::filesystem::path> models_dir(shell::App& app) {
  auto data = app.data_dir();
  if (!data) return fail("no app data dir: " + data.error());
  auto dir = data.value() / "models";
  std::error_code ec;
  // An existing folder is not an error; only a real failure to create it sets ec.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("couldn't create models dir: " + ec.message());
  return dir;
}

Result<std::filesystem::path> model_path(shell::App& app, const std::string& id) {
  const auto model = find_model(id);
  if (!model) return fail("unknown model: " + id);
  auto dir = models_dir(app);
  if (!dir) return dir;
  return dir.value() / model->file;
}

Result<std::string> list_models(shell::App& app) {
  auto dir = models_dir(app);
  // A folder that cannot be created fails the whole listing instead of reporting every model as
  // not downloaded.
  if (!dir) return fail(dir.error());
  std::string answer = "[";
  for (const auto& model : catalogue()) {
    // The answer is just "[" until the first entry, so every entry but the first is preceded by a
    // comma.
    if (answer.size() > 1) answer += ',';
    answer += listing_json(model, path_exists(dir.value() / model.file));
  }
  return answer + "]";
}

Result<std::string> delete_model(shell::App& app, const std::string& id) {
  auto path = model_path(app, id);
  if (!path) return fail(path.error());
  // Deleting a model that is not there answers "null" like a real deletion, so a repeated delete
  // is not an error.
  if (!path_exists(path.value())) return std::string("null");
  std::error_code ec;
  // Only a model file is deleted; a folder of that name stays.
  if (std::filesystem::is_directory(path.value(), ec)) {
    return fail("couldn't delete model: " +
                std::make_error_code(std::errc::is_a_directory).message());
  }
  // A failed removal, for instance for lack of permission, comes back as the command's error text.
  std::filesystem::remove(path.value(), ec);
  if (ec) return fail("couldn't delete model: " + ec.message());
  return std::string("null");
}

}  // namespace lirra::models
