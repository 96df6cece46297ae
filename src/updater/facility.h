#pragma once

// The update facility: reads the release manifest from the https update endpoint, decides whether
// its release is newer than the running program, downloads that release's package, checks its
// minisign signature against the configured key and only then puts it in place of the running
// executable. Each command builds one for its own use and drops it at the end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"
#include "platform/http.h"
#include "shell/shell.h"
#include "updater/minisign.h"
#include "util/result.h"
#include "util/semver.h"

namespace lirra::updater {

// This build's key in the manifest's `platforms`: "<os>-<architecture>".
std::string_view platform_target();

// How long one update request may wait before it fails.
struct RequestTimeouts {
  std::chrono::milliseconds connect;  // name lookup, connection and TLS handshake
  std::chrono::milliseconds stall;    // each wait for data once connected
};

// The manifest is a few hundred bytes that a person waits for on the About card: on any working
// line it comes within seconds.
inline constexpr RequestTimeouts kManifestTimeouts{std::chrono::seconds(10),
                                                   std::chrono::seconds(15)};
// A package is the whole program, minutes on a slow line: only each wait is limited, a little
// longer, since a busy download host may pause between blocks.
inline constexpr RequestTimeouts kPackageTimeouts{std::chrono::seconds(10),
                                                  std::chrono::seconds(30)};

struct UpdateTimeouts {
  RequestTimeouts manifest = kManifestTimeouts;
  RequestTimeouts package = kPackageTimeouts;
};

struct UpdaterSettings {
  std::shared_ptr<platform::HttpClient> http;  // the program's: the HTTP port of its platform
  // Trust only the certificate authorities in this PEM file; empty: the system's store. Tests point
  // it at their own self-signed certificate; verification itself is never switched off.
  std::filesystem::path ca_file;
  std::filesystem::path install_target;  // empty: the running executable
  UpdateTimeouts timeouts;
  std::string target = std::string(platform_target());
};

// A release newer than the running program, as its manifest describes it.
struct Update {
  std::string version;  // the manifest's text
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // of the package
  std::string signature;  // Base64 of the package's minisign signature file
};

// `received` bytes arrived just now; `total` is the announced size, when there was one.
using ChunkCallback = std::function<void(std::size_t received, std::optional<std::uint64_t> total)>;
using DownloadFinishedCallback = std::function<void()>;

class Updater {
 public:
  // Fails when the endpoint is not https or the key is not a minisign public key.
  static Result<Updater> build(const context::UpdaterConfig& config, SemVer current,
                               UpdaterSettings settings = {});

  // The newer release, none when the manifest's release is not newer, or a failure.
  Result<std::optional<Update>> check();

  // Downloads the package, verifies it and installs it; nothing is replaced unless the
  // signature verified.
  Result<> download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                const DownloadFinishedCallback& on_finished);

 private:
  Updater(std::string endpoint, minisign::PublicKey key, SemVer current, UpdaterSettings settings);

  platform::HttpRequest request(const std::string& url, const RequestTimeouts& timeouts) const;
  Result<std::string> download(const Update& update, const ChunkCallback& on_chunk);

  std::string endpoint_;
  minisign::PublicKey key_;
  SemVer current_;
  UpdaterSettings settings_;
};

// The two commands with the facility's settings given; the entry points of updater.h use the
// defaults.
Result<std::string> check_for_updates(shell::App& app, const UpdaterSettings& settings);
Result<std::string> install_update(shell::App& app, const UpdaterSettings& settings);

}  // namespace lirra::updater
