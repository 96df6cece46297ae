#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "context/context.h"
#include "engine/engine.h"
#include "engine_support.h"
#include "loopback_server.h"
#include "platform/fake/fake_process.h"
#include "platform/linux/adapters.h"
#include "shell/fake/fake_shell.h"
#include "signing_support.h"
#include "test_support.h"
#include "updater/facility.h"
#include "updater/updater.h"
#include "util/file_descriptor.h"
#include "util/json.h"

namespace lirra {
namespace {

namespace fs = std::filesystem;
using shell::FakeApp;
using testing::base64;
using testing::Certificate;
using testing::read_file;
using testing::SigningKey;
using testing::TempDir;

constexpr const char* kNoUpdate =
    R"({"available":false,"currentVersion":"0.2.9","latestVersion":null,"notes":null})";
constexpr const char* kOldProgram = "#!/bin/sh\necho 'Halvet Lirra 0.2.9'\n";

bool starts_with(const Result<std::string>& result, std::string_view prefix) {
  return !result && result.error().starts_with(prefix);
}

std::string message(const Result<std::string>& result) {
  return result ? "answered " + result.value() : result.error();
}

// An executable's worth of bytes, NULs included, in more than one network block.
std::string program_bytes(std::size_t size, unsigned seed) {
  std::string bytes =
      "\x7f"
      "ELF";
  bytes.resize(size);
  for (std::size_t i = 4; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + seed) >> 3);
  return bytes;
}

// The update host on loopback: the manifest, packages by name, and a redirect to plain http.
class UpdateServer {
 public:
  explicit UpdateServer(const Certificate& certificate)
      : server_(certificate.cert.c_str(), certificate.key.c_str()) {
    server_.routes().Get("/latest-lirra.json",
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lock(mutex_);
                           res.set_content(manifest_, "application/json");
                         });
    server_.routes().Get(R"(/packages/(.+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mutex_);
                           const auto found = packages_.find(req.matches[1]);
                           if (found == packages_.end()) {
                             res.status = 404;
                             return;
                           }
                           res.set_content(found->second, "application/octet-stream");
                         });
    server_.routes().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(server_.port()) + "/latest-lirra.json");
    });
    if (!server_.start()) throw std::runtime_error("the update host cannot listen");
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  void set_manifest(std::string manifest) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
  }
  void put_package(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    packages_[name] = std::move(bytes);
  }

 private:
  std::mutex mutex_;
  std::string manifest_;
  std::map<std::string, std::string> packages_;
  testing::LoopbackServer<httplib::SSLServer> server_;  // last: its handlers use the members above
};

std::string manifest(const std::string& version, const std::optional<std::string>& notes,
                     const std::string& url, const std::string& signature,
                     const std::string& target = std::string(updater::platform_target())) {
  Json document;
  document["version"] = version;
  if (notes) document["notes"] = *notes;
  document["pub_date"] = "2026-03-01T12:00:00Z";
  document["platforms"][target] = {{"signature", signature}, {"url", url}};
  return document.dump();
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    context_->version = SemVer::parse("0.2.9").value();
    context_->updater = {server_.url("/latest-lirra.json"), key_.public_key()};
    app_.state().manage(context_);
    app_.state().manage(engine_);
    settings_.http = platform::linux_adapters::make_http_client();
    settings_.ca_file = certificate_.cert;
    settings_.install_target = install_dir_.path() / "halvet-lirra";
    reset_target();
    start_engine();
  }
  ~UpdaterTest() override { shutdown_engine(*engine_); }

  void reset_target() {
    std::error_code ec;
    fs::remove(settings_.install_target, ec);
    install_dir_.write("halvet-lirra", kOldProgram);
    fs::permissions(settings_.install_target, fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
  }

  void start_engine() {
    ASSERT_TRUE(engine_->start(model_, "base.en"));
    app_.clear();
  }

  // Publishes `package` as the release `version` with `signature`.
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               const std::optional<std::string>& notes = {}) {
    server_.put_package("halvet-lirra-" + version, package);
    server_.set_manifest(
        manifest(version, notes, server_.url("/packages/halvet-lirra-" + version), signature));
  }

  std::set<std::string> install_dir_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  void expect_target_unchanged() {
    EXPECT_TRUE(read_file(settings_.install_target) == kOldProgram) << "the old program stays";
    EXPECT_EQ(install_dir_entries(), std::set<std::string>{"halvet-lirra"}) << "no leftovers";
  }

  Result<std::string> check() { return updater::check_for_updates(app_, settings_); }
  Result<std::string> install() { return updater::install_update(app_, settings_); }

  Certificate certificate_;
  UpdateServer server_{certificate_};
  SigningKey key_;
  FakeApp app_;
  TempDir install_dir_;
  TempDir server_dir_;
  fs::path model_ = server_dir_.write("ggml-base.en.bin", "model");
  fs::path server_program_ = server_dir_.write(engine::kServerExecutable, "server");
  std::shared_ptr<platform::FakeProcessLauncher> launcher_ =
      std::make_shared<platform::FakeProcessLauncher>();
  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>(
      app_, server_dir_.path(), EnginePorts{launcher_, std::make_shared<testing::ReadyHttp>()});
  std::shared_ptr<context::AppContext> context_ = std::make_shared<context::AppContext>();
  updater::UpdaterSettings settings_;
};

TEST_F(UpdaterTest, ReleaseThatIsNotNewerIsNoUpdateAndTheServerKeepsRunning) {
  const std::string package = program_bytes(1000, 1);
  // Precedence, not text: a pre-release comes before its release, build metadata is ignored.
  for (const char* version : {"0.2.9", "0.2.8", "0.1.12", "0.2.9-rc.1", "0.2.9+build.7"}) {
    SCOPED_TRACE(version);
    publish(version, package, key_.sign(package), "Not for this program.");

    const auto checked = check();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked.value(), kNoUpdate);

    const auto installed = install();
    EXPECT_FALSE(installed);
    EXPECT_EQ(message(installed), "No update is available.");
    EXPECT_TRUE(engine_->is_running());
    EXPECT_EQ(app_.restarts, 0);
    EXPECT_TRUE(app_.events().empty());
    expect_target_unchanged();
  }
}

TEST_F(UpdaterTest, NewerReleaseIsReportedWithItsVersionAndNotes) {
  const std::string package = program_bytes(1000, 2);
  const struct {
    const char* version;
    std::optional<std::string> notes;
    const char* answer;
  } cases[] = {
      {"0.2.10", std::nullopt,
       R"({"available":true,"currentVersion":"0.2.9","latestVersion":"0.2.10","notes":null})"},
      {"0.3.0-beta.1", "Faster start.\n\"Quiet\" cues — softer.",
       R"({"available":true,"currentVersion":"0.2.9","latestVersion":"0.3.0-beta.1","notes":"Faster start.\n\"Quiet\" cues — softer."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    publish(c.version, package, key_.sign(package), c.notes);
    const auto checked = check();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked.value(), c.answer);
  }
  EXPECT_TRUE(engine_->is_running()) << "a check changes nothing";
  EXPECT_TRUE(app_.events().empty());
  expect_target_unchanged();
}

TEST_F(UpdaterTest, FailedCheckRejectsBothCommandsAndChangesNothing) {
  const std::string package = program_bytes(1000, 3);
  const std::string signature = key_.sign(package);
  server_.put_package("p", package);
  const std::string good_manifest = manifest("0.3.0", {}, server_.url("/packages/p"), signature);
  const struct {
    const char* name;
    std::string endpoint;
    std::string manifest;
    bool trust_test_certificate;
  } cases[] = {
      {"unreachable endpoint", "https://127.0.0.1:1/latest-lirra.json", good_manifest, true},
      {"certificate nobody vouches for", server_.url("/latest-lirra.json"), good_manifest, false},
      {"redirect to plain http", server_.url("/moved"), good_manifest, true},
      {"no manifest at the address", server_.url("/nothing.json"), good_manifest, true},
      {"not a manifest", server_.url("/latest-lirra.json"), "<html></html>", true},
      {"version that is not semantic", server_.url("/latest-lirra.json"),
       manifest("v0.3", {}, server_.url("/packages/p"), signature), true},
      {"newer release without a package for this platform", server_.url("/latest-lirra.json"),
       manifest("0.3.0", {}, server_.url("/packages/p"), signature, "windows-x86_64"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_->updater.endpoint = c.endpoint;
    server_.set_manifest(c.manifest);
    auto settings = settings_;
    if (!c.trust_test_certificate) settings.ca_file.clear();

    const auto checked = updater::check_for_updates(app_, settings);
    EXPECT_TRUE(starts_with(checked, "Couldn't check for updates: ")) << message(checked);
    const auto installed = updater::install_update(app_, settings);
    EXPECT_TRUE(starts_with(installed, "Couldn't check for updates: ")) << message(installed);

    EXPECT_TRUE(engine_->is_running());
    EXPECT_EQ(app_.restarts, 0);
    expect_target_unchanged();
  }
}

TEST_F(UpdaterTest, UnusableConfigurationMakesTheUpdaterUnavailable) {
  const std::string good_key = key_.public_key();
  const struct {
    const char* name;
    std::string endpoint;
    std::string public_key;
    const char* says;
  } cases[] = {
      {"plain http endpoint", "http://127.0.0.1:1/latest-lirra.json", good_key,
       "insecure transport is not allowed"},
      {"no public key", server_.url("/latest-lirra.json"), "", ""},
      {"key that is not Base64", server_.url("/latest-lirra.json"), "RWQ not base64!", ""},
      {"key text without its key line", server_.url("/latest-lirra.json"),
       base64("untrusted comment: minisign public key 1\n"), ""},
      {"key line of another algorithm", server_.url("/latest-lirra.json"),
       base64("untrusted comment: minisign public key 1\n" + base64("Xy" + std::string(40, 'k')) +
              "\n"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_->updater = {c.endpoint, c.public_key};
    for (const auto& answer : {check(), install()}) {
      EXPECT_TRUE(starts_with(answer, "Updater unavailable: ")) << message(answer);
      EXPECT_NE(message(answer).find(c.says), std::string::npos) << message(answer);
    }
    EXPECT_TRUE(engine_->is_running());
    EXPECT_EQ(app_.restarts, 0);
    expect_target_unchanged();
  }
}

// The commands reach the update host through the program's own HTTP port, handed to the updater
// as application state, and without one the updater is unavailable.
TEST_F(UpdaterTest, TheCommandsUseTheProgramsHttpPort) {
  EXPECT_EQ(message(updater::check_for_updates(app_)),
            "Updater unavailable: no HTTP client is configured");

  class RecordingHttp : public platform::HttpClient {
   public:
    Result<platform::HttpResponse> perform(const platform::HttpRequest& request) override {
      urls.push_back(request.url);
      timeouts.emplace_back(request.connect_timeout, request.stall_timeout);
      return fail("offline");
    }
    Result<> stream(const platform::HttpRequest&, const platform::HttpStreamHandlers&) override {
      return fail("offline");
    }
    std::vector<std::string> urls;
    std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> timeouts;
  };
  auto http = std::make_shared<RecordingHttp>();
  app_.state().manage(std::make_shared<updater::UpdateTransport>(updater::UpdateTransport{http}));
  for (const auto& answer : {updater::check_for_updates(app_), updater::install_update(app_)}) {
    EXPECT_EQ(message(answer), "Couldn't check for updates: offline");
  }
  EXPECT_EQ(http->urls, std::vector<std::string>(2, server_.url("/latest-lirra.json")));
  // A host that never answers cannot hold a command for ever.
  for (const auto& [connect, stall] : http->timeouts) {
    EXPECT_EQ(connect, updater::kManifestTimeouts.connect);
    EXPECT_EQ(stall, updater::kManifestTimeouts.stall);
  }
}

TEST_F(UpdaterTest, PackageThatDoesNotVerifyIsNeverInstalled) {
  const std::string package = program_bytes(300'000, 4);
  const SigningKey other_key;
  std::string comment_changed = key_.signature_file(package);
  const std::string trusted = "\ntrusted comment: ";
  comment_changed.insert(comment_changed.find(trusted) + trusted.size(), "version:9.9.9 ");

  const std::string published = "/packages/halvet-lirra-0.3.0";
  const struct {
    const char* name;
    std::string served;
    std::string signature;
    std::string path;
  } cases[] = {
      {"signed with another key", package, other_key.sign(package), published},
      {"changed after signing", package.substr(0, 1000) + "!" + package.substr(1001),
       key_.sign(package), published},
      {"trusted comment changed", package, base64(comment_changed), published},
      {"signature that is not minisign", package, base64("just some text\n"), published},
      {"no package at the address", package, key_.sign(package), "/packages/gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_target();
    start_engine();
    server_.put_package("halvet-lirra-0.3.0", c.served);
    server_.set_manifest(manifest("0.3.0", {}, server_.url(c.path), c.signature));

    const auto installed = install();
    EXPECT_TRUE(starts_with(installed, "Update failed to install: ")) << message(installed);
    EXPECT_FALSE(engine_->is_running()) << "the server was shut down first";
    EXPECT_EQ(app_.restarts, 0);
    EXPECT_TRUE(app_.events().empty()) << "no status, progress or log event";
    expect_target_unchanged();
  }
}

TEST_F(UpdaterTest, SignedPackageReplacesTheExecutableAtomicallyAndRestarts) {
  // minisign signs a BLAKE2b-512 digest of the file by default, the file itself with -l.
  int restarts = 0;
  for (const char* flags : {"", "-l"}) {
    SCOPED_TRACE(std::string("minisign flags: ") + flags);
    reset_target();
    start_engine();
    // A second name for the old file: a rename leaves it intact, writing in place would not.
    fs::create_hard_link(settings_.install_target, install_dir_.path() / "previous");
    const std::string package = program_bytes(300'000, static_cast<unsigned>(restarts) + 5);
    publish("0.3.0", package, key_.sign(package, flags));

    const auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(app_.restarts, ++restarts);
    EXPECT_FALSE(engine_->is_running());
    EXPECT_TRUE(app_.events().empty());

    EXPECT_EQ(read_file(settings_.install_target), package);
    const auto perms = fs::status(settings_.install_target).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none) << "keeps the old file's mode";
    EXPECT_EQ(read_file(install_dir_.path() / "previous"), kOldProgram);
    EXPECT_EQ(install_dir_entries(), (std::set<std::string>{"halvet-lirra", "previous"}));
    fs::remove(install_dir_.path() / "previous");
  }
}

// What installations killed while they wrote the new program left beside it goes before the next
// one writes; nothing else does, and no file that an installation is still writing.
TEST_F(UpdaterTest, TheNextInstallationRemovesOnlyTheFilesKilledInstallationsLeft) {
  const fs::path folder = install_dir_.path();
  const std::vector<fs::path> leftovers = {
      install_dir_.write(".halvet-lirra.update-Ab3xY9", "half"),
      install_dir_.write(".halvet-lirra.update-000000", "")};
  // Held as an installation in progress holds its file.
  const fs::path in_progress = install_dir_.write(".halvet-lirra.update-Zz9Zz9", "being written");
  const FileDescriptor writer(::open(in_progress.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  TempDir elsewhere;
  const fs::path linked = elsewhere.write("somebody's file", "theirs");
  fs::create_symlink(linked, folder / ".halvet-lirra.update-Lnk123");
  fs::create_directory(folder / ".halvet-lirra.update-Dir123");
  const std::set<std::string> kept = {".halvet-lirra.update-Zz9Zz9",
                                      ".halvet-lirra.update-Lnk123",
                                      ".halvet-lirra.update-Dir123",
                                      ".halvet-lirra.update-notes",
                                      ".halvet-lirra.update-Ab3xY9.txt",
                                      "halvet-lirra.update-Ab3xY9",
                                      ".other.update-Ab3xY9"};
  for (const auto& name : kept) {
    if (!fs::exists(fs::symlink_status(folder / name))) install_dir_.write(name, "mine");
  }
  const std::string package = program_bytes(300'000, 9);
  publish("0.3.0", package, key_.sign(package));

  const auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(settings_.install_target), package);
  for (const auto& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
  std::set<std::string> expected = kept;
  expected.insert("halvet-lirra");
  EXPECT_EQ(install_dir_entries(), expected);
  EXPECT_EQ(read_file(in_progress), "being written");
  EXPECT_EQ(read_file(linked), "theirs");
}

TEST(UpdaterContext, MissingContextMakesTheUpdaterUnavailable) {
  FakeApp app;
  for (const auto& answer : {updater::check_for_updates(app), updater::install_update(app)}) {
    EXPECT_TRUE(starts_with(answer, "Updater unavailable: ")) << message(answer);
  }
}

}  // namespace
}  // namespace lirra
