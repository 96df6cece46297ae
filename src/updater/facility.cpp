/*
 * Checks an https update endpoint for a release manifest, compares its version with the running
 * one, and downloads, verifies and installs the package for this build's platform.
 * `Updater::build` validates the configuration and key before the private constructor runs, so
 * every `Updater` holds an https endpoint, a parsed key and an HTTP client. `check` fetches and
 * parses the manifest and turns a newer release into an `Update`. `download_and_install` feeds
 * that `Update` through `download`, `minisign::verify` and `replace_executable`, in that order,
 * and stops at the first failure.
 */
#include "updater/facility.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "updater/install.h"
#include "updater/manifest.h"
#include "util/json.h"

namespace lirra::updater {
namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char expected, char actual) {
    return expected == std::tolower(static_cast<unsigned char>(actual));
  });
}

// Only 2xx counts; a redirect or a 304 is reported as a failure with its status.
bool is_success(long status) { return status >= 200 && status < 300; }

std::string status_failure(const std::string& url, long status) {
  return url + " answered with HTTP status " + std::to_string(status);
}

// The whole header must be one unsigned decimal number: "1024" gives 1024, while "1024 ", "-5", an
// empty header or a value past 2^64-1 give no length at all.
std::optional<std::uint64_t> parse_length(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), value);
  if (ec != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return value;
}

}  // namespace

// Chosen at compile time; any other architecture fails to build rather than asking the manifest
// for an unknown key.
std::string_view platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no release-manifest key for this architecture"
#endif
}

Updater::Updater(std::string endpoint, minisign::PublicKey key, SemVer current,
                 UpdaterSettings settings)
    : endpoint_(std::move(endpoint)),
      key_(key),
      current_(std::move(current)),
      settings_(std::move(settings)) {}

// The checks run before any network use: an empty endpoint gets its own message before the https
// test, then the key is parsed, then the HTTP client is required.
Result<Updater> Updater::build(const context::UpdaterConfig& config, SemVer current,
                               UpdaterSettings settings) {
  if (config.endpoint.empty()) return fail("no update endpoint is configured");
  if (!is_https(config.endpoint)) {
    return fail("insecure transport is not allowed: " + config.endpoint);
  }
  auto key = minisign::parse_public_key(config.public_key);
  if (!key) return fail(key.error());
  if (!settings.http) return fail("no HTTP client is configured");
  return Updater(config.endpoint, key.value(), std::move(current), std::move(settings));
}

// `https_only` is set for every request; an empty `ca_file` path becomes an empty string here.
platform::HttpRequest Updater::request(const std::string& url,
                                       const RequestTimeouts& timeouts) const {
  platform::HttpRequest request;
  request.url = url;
  request.https_only = true;
  request.ca_file = settings_.ca_file.string();
  request.connect_timeout = timeouts.connect;
  request.stall_timeout = timeouts.stall;
  return request;
}

Result<std::optional<Update>> Updater::check() {
  auto answer = settings_.http->perform(request(endpoint_, settings_.timeouts.manifest));
  if (!answer) return fail(answer.error());
  if (!is_success(answer.value().status)) {
    return fail(status_failure(endpoint_, answer.value().status));
  }
  auto manifest = parse_manifest(answer.value().body);
  if (!manifest) return fail(manifest.error());
  // An equal version counts as not newer: running 1.2.0 with a manifest at 1.2.0 gives no update.
  // The platform entry is looked up only after this, so a missing package for this target fails
  // only when a newer release exists.
  if (manifest.value().version <= current_) return std::optional<Update>();

  auto package = package_entry(manifest.value().platforms, settings_.target);
  if (!package) return fail(package.error());
  Update update;
  // The manifest's own text is kept for display, not the parsed `SemVer`.
  update.version = std::move(manifest.value().version_text);
  update.notes = std::move(manifest.value().notes);
  update.pub_date = std::move(manifest.value().pub_date);
  update.url = std::move(package.value().first);
  update.signature = std::move(package.value().second);
  return std::optional<Update>(std::move(update));
}

Result<std::string> Updater::download(const Update& update, const ChunkCallback& on_chunk) {
  // Checked again here because this address comes from the manifest, not from the configuration.
  if (!is_https(update.url)) return fail("the package address is not https: " + update.url);
  std::string package;
  std::optional<std::uint64_t> total;
  std::string refusal;

  platform::HttpStreamHandlers handlers;
  // Returning false ends the stream at the head; `refusal` keeps the status text so that it
  // replaces the stream's own error.
  handlers.on_head = [&](const platform::HttpResponseHead& head) {
    if (!is_success(head.status)) {
      refusal = status_failure(update.url, head.status);
      return false;
    }
    total = parse_length(head.content_length);
    return true;
  };
  handlers.on_data = [&](std::string_view block) {
    package.append(block);
    if (on_chunk) on_chunk(block.size(), total);
    return true;
  };
  auto streamed = settings_.http->stream(request(update.url, settings_.timeouts.package), handlers);
  // A non-empty `refusal` means the head was refused, so its status message wins over the client's
  // error.
  if (!streamed) return fail(refusal.empty() ? streamed.error() : refusal);
  return package;
}

Result<> Updater::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                       const DownloadFinishedCallback& on_finished) {
  auto package = download(update, on_chunk);
  if (!package) return fail(package.error());
  // Called once the bytes have arrived and before verification, so it does not mean the package is
  // trusted.
  if (on_finished) on_finished();

  // Verification comes before the target is even looked up, so an unsigned or tampered package
  // never reaches `replace_executable`.
  if (auto verified = minisign::verify(key_, package.value(), update.signature); !verified) {
    return verified;
  }
  // A configured install target takes precedence over the running executable.
  auto target = settings_.install_target.empty()
                    ? running_executable()
                    : Result<std::filesystem::path>(settings_.install_target);
  if (!target) return fail(target.error());
  return replace_executable(target.value(), package.value());
}

}  // namespace lirra::updater
