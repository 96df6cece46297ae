/*
 * Downloads a catalogue model on a detached worker thread: the body is streamed into a ".part"
 * file beside the model, its SHA-256 is checked, and only then is it renamed over the model file.
 * download_model checks the id, claims it in the app-wide DownloadsInFlight set and spawns
 * download_model_worker. The worker runs run_download, releases the id and emits one model-ready
 * event with the outcome. Progress events go out at most once per progress interval while data
 * arrives, and once more at the end. The expected digest is the settings' override for that id, or
 * else the catalogue's.
 */
#include "models/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "models/catalogue.h"
#include "util/fatal.h"
#include "util/file_descriptor.h"
#include "util/json_text.h"

namespace lirra::models {
namespace {

// Size of the read buffer used while hashing the part file.
constexpr std::size_t kBlockSize = 65536;

// Two runs for one model would share one ".part" file, so a second is refused while the first
// runs: a model file is only ever replaced by a file that passed its own digest check.
struct DownloadsInFlight {
  std::mutex mutex;
  std::set<std::string> ids;
};

// Created on first use and shared through app state, so every download in this app sees the same
// set.
std::shared_ptr<DownloadsInFlight> downloads_in_flight(shell::App& app) {
  return app.state().get_or_manage<DownloadsInFlight>(
      [] { return std::make_shared<DownloadsInFlight>(); });
}

std::string system_error_text() { return std::strerror(errno); }

// An unsigned decimal with an optional leading "+"; anything else counts as no length.
std::uint64_t announced_length(const std::optional<std::string>& header) {
  // A missing header gives 0, which progress events then report as a total of 0.
  if (!header) return 0;
  std::string_view text = *header;
  // E.g. "+123" gives 123, while "12a", "", "-5" or a value too large for 64 bits all give 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Steps that stream the answer into the ".part" file; the error is the model-ready message.
Result<> fetch_into_part_file(const DownloadJob& job) {
  platform::HttpRequest request;
  request.url = job.url;
  request.connect_timeout = job.settings.connect_timeout;
  request.stall_timeout = job.settings.stall_timeout;
  request.max_redirects = 5;

  std::optional<std::string> failure;
  std::optional<FileDescriptor> file;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  auto timer = std::chrono::steady_clock::now();

  platform::HttpStreamHandlers handlers;
  // Status 400 or above aborts before any file is opened, so a refused request creates no part
  // file.
  handlers.on_head = [&](const platform::HttpResponseHead& head) {
    if (head.status >= 400) {
      failure =
          "download request failed: " + head.url + ": status code " + std::to_string(head.status);
      return false;
    }
    total = announced_length(head.content_length);
    // O_TRUNC makes a part file left over from an earlier run start again from empty.
    file.emplace(::open(job.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file->is_open()) {
      failure = "couldn't create file: " + system_error_text();
      return false;
    }
    // The timer restarts once the headers are in, so connection time does not count toward the
    // first progress interval.
    timer = std::chrono::steady_clock::now();
    return true;
  };
  handlers.on_data = [&](std::string_view block) {
    if (!write_all(file->get(), block)) {
      failure = "write error: " + system_error_text();
      return false;
    }
    received += block.size();
    const auto now = std::chrono::steady_clock::now();
    // However small the blocks are, at most one progress event goes out per interval.
    if (now - timer >= job.settings.progress_interval) {
      emit_model_progress(*job.app, job.id, received, total);
      timer = now;
    }
    return true;
  };

  auto streamed = job.http->stream(request, handlers);
  // When a handler stopped the stream, its own message names the cause, so it takes priority over
  // the stream's error.
  if (failure) return fail(*failure);
  if (!streamed) {
    // If the file was opened, the headers had arrived, so the failure happened while the body was
    // being read.
    const char* stage = file ? "download read error: " : "download request failed: ";
    return fail(stage + streamed.error());
  }
  // A final event reports the last count even when the interval had not yet elapsed since the
  // previous one.
  emit_model_progress(*job.app, job.id, received, total);
  // close is checked because a write error can still surface when the file is closed.
  if (!file->close()) return fail("write error: " + system_error_text());
  return {};
}

Result<std::string> sha256_hex(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return fail("couldn't open for hashing: " + system_error_text());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("hash read error: the digest could not be started");
  }
  std::vector<unsigned char> block(kBlockSize);
  for (;;) {
    const ssize_t count = ::read(file.get(), block.data(), block.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail("hash read error: " + system_error_text());
    }
    if (count == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(count));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two lower-case hex digits, high nibble first, e.g. byte 0x3c gives "3c".
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

// Letters are compared without regard to case, so an upper-case digest still matches the
// lower-case output of sha256_hex; strings of different lengths never match.
bool same_digest(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The outcome of one run: the model-ready message, or success.
Result<> run_download(const DownloadJob& job) {
  if (auto fetched = fetch_into_part_file(job); !fetched) {
    remove_quietly(job.part);  // also a stale one from an earlier, interrupted run
    return fetched;
  }
  auto digest = sha256_hex(job.part);
  if (!digest) {
    remove_quietly(job.part);
    return fail("couldn't verify download: " + digest.error());
  }
  // On a mismatch the part file is removed and the model file is left as it was; the message shows
  // both digests.
  if (!same_digest(digest.value(), job.expected_sha256)) {
    remove_quietly(job.part);
    return fail("Integrity check failed — the download was discarded. Expected sha256 " +
                job.expected_sha256 + ", got " + digest.value() + ". Please try again.");
  }
  std::error_code ec;
  // The rename happens only after the digest matched, so the destination is only ever replaced by
  // a verified file.
  std::filesystem::rename(job.part, job.destination, ec);
  if (ec) {
    remove_quietly(job.part);
    return fail("couldn't finalize file: " + ec.message());
  }
  return {};
}

}  // namespace

void emit_model_progress(shell::App& app, const std::string& id, std::uint64_t received,
                         std::uint64_t total) {
  (void)app.emit(kModelProgressEvent, "{\"id\":" + json_text::quote(id) +
                                          ",\"received\":" + std::to_string(received) +
                                          ",\"total\":" + std::to_string(total) + "}");
}

void emit_model_ready(shell::App& app, const std::string& id, bool ok, const std::string& message) {
  (void)app.emit(kModelReadyEvent, "{\"id\":" + json_text::quote(id) +
                                       ",\"ok\":" + (ok ? "true" : "false") +
                                       ",\"message\":" + json_text::quote(message) + "}");
}

void download_model_worker(DownloadJob job) {
  const auto outcome = run_download(job);
  // The id is released before the ready event goes out, so a retry made in answer to that event is
  // not refused as already running.
  if (auto in_flight = job.app->state().try_get<DownloadsInFlight>()) {
    std::lock_guard lock(in_flight->mutex);
    in_flight->ids.erase(job.id);
  }
  emit_model_ready(*job.app, job.id, outcome.ok(),
                   outcome.ok() ? "Download complete." : outcome.error());
}

Result<std::string> download_model(shell::App& app, std::shared_ptr<platform::HttpClient> http,
                                   const std::string& id, const DownloadSettings& settings) {
  const auto model = find_model(id);
  if (!model) return fail("unknown model: " + id);
  auto dir = models_dir(app);
  if (!dir) return fail(dir.error());

  auto in_flight = downloads_in_flight(app);
  {
    std::lock_guard lock(in_flight->mutex);
    // insert fails when the id is already present, so a second request for the same model fails at
    // once and leaves the running one alone.
    if (!in_flight->ids.insert(id).second) {
      return fail("A download of " + id + " is already running.");
    }
  }
  DownloadJob job;
  job.app = &app;
  job.http = std::move(http);
  job.id = id;
  job.destination = dir.value() / model->file;
  job.part = dir.value() / (model->file + ".part");
  // E.g. for tiny.en the URL is the repository followed by "/ggml-tiny.en.bin".
  job.url = settings.repository + "/" + model->file;
  const auto replaced = settings.sha256.find(id);
  job.expected_sha256 = replaced != settings.sha256.end() ? replaced->second : model->sha256;
  job.settings = settings;
  // job.app is a plain pointer to the app, so the app must outlive the detached worker.
  spawn_thread(download_model_worker, std::move(job)).detach();
  // The command answers "null" at once; the outcome arrives later as a model-ready event.
  return std::string("null");
}

}  // namespace lirra::models
