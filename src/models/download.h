#pragma once

// Downloading a speech model: streamed into "<file>.part", checked against the catalogue's
// SHA-256 digest, then renamed over the model file, so a model file only ever exists complete
// and verified. Each download runs on a detached thread and ends with one "lirra://model-ready".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/http.h"
#include "shell/shell.h"
#include "util/result.h"

namespace lirra::models {

inline constexpr const char* kModelProgressEvent = "lirra://model-progress";
inline constexpr const char* kModelReadyEvent = "lirra://model-ready";
// The public whisper.cpp model repository, main branch.
inline constexpr const char* kDefaultModelRepository =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

struct DownloadSettings {
  std::string repository = kDefaultModelRepository;  // without a trailing "/"
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{60'000};
  std::chrono::milliseconds progress_interval{200};
  // Digests by model id that replace the catalogue's, for a test build's repository, which cannot
  // serve the real files; empty in a release.
  std::map<std::string, std::string> sha256;
};

struct DownloadJob {
  shell::App* app = nullptr;
  std::shared_ptr<platform::HttpClient> http;
  std::string id;
  std::filesystem::path destination;
  std::filesystem::path part;
  std::string url;
  std::string expected_sha256;
  DownloadSettings settings;
};

// The `download_model` command: checks the id, starts the download thread and answers null.
Result<std::string> download_model(shell::App& app, std::shared_ptr<platform::HttpClient> http,
                                   const std::string& id, const DownloadSettings& settings = {});

// The thread body; ends after its model-ready event.
void download_model_worker(DownloadJob job);

void emit_model_progress(shell::App& app, const std::string& id, std::uint64_t received,
                         std::uint64_t total);
void emit_model_ready(shell::App& app, const std::string& id, bool ok, const std::string& message);

}  // namespace lirra::models
