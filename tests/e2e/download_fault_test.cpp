// Model downloads and updates that go wrong, on the real program: a model repository and an
// update host on loopback that break in the ways the network and the disk do, with the program
// driven the way its pages drive it and judged by its answers, its dashboard and its files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <functional>
#include <set>

#include "models/catalogue.h"
#include "models/download.h"
#include "updater/facility.h"
#include "util/file_descriptor.h"
// After GoogleTest and the headers above: Xlib's macros clash with their names.
#include "program_harness.h"
#include "signing_support.h"

namespace lirra::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Certificate;
using testing::read_file;
using testing::ScopedEnv;
using testing::SigningKey;
using testing::TempDir;

// The disk-full case mounts a small tmpfs; in a mount namespace of this process's own, made
// before any thread runs, the mount is seen by the program it starts and by nobody else. Without
// the right to do so the case falls back to a ".part" file that leads to /dev/full.
const bool kPrivateMounts = [] {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// A whole file at once: the programs are large, and a sanitizer build reads byte by byte slowly.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  std::string bytes(static_cast<std::size_t>(fs::file_size(path, ec)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return in ? bytes : std::string();
}

using Serve = ModelRepository::Serve;

// How the update host answers for one file.
enum class Answer {
  Whole,
  Silent,    // the request is taken and never answered
  HeadOnly,  // the status line and headers with the file's length, then nothing more
};

// An update host on loopback, over https with a certificate or over plain http without one: the
// manifest at "/latest-lirra.json" and packages by name; it counts what it is asked for.
template <class Server>
class UpdateHost {
 public:
  // The server's own arguments: the certificate and key files of an https host.
  template <class... Args>
  explicit UpdateHost(Args&&... args) : server_(std::forward<Args>(args)...) {
    server_.routes().Get(R"(/(.*))",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           answer(request.matches[1], response);
                         });
    if (!server_.start()) throw std::runtime_error("the update host cannot listen");
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  void put(const std::string& name, std::string bytes, Answer how = Answer::Whole) {
    std::lock_guard lock(mutex_);
    files_[name] = {std::move(bytes), how};
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct File {
    std::string bytes;
    Answer how = Answer::Whole;
  };

  void answer(const std::string& name, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    ++requests_;
    const auto found = files_.find(name);
    if (found == files_.end()) {
      response.status = 404;
      return;
    }
    const File file = found->second;
    lock.unlock();
    if (file.how == Answer::Silent) {
      server_.wait_for_stop();
      return;
    }
    if (file.how == Answer::Whole) {
      response.set_content(file.bytes, "application/octet-stream");
      return;
    }
    // Until the client gives up or the host ends.
    response.set_content_provider(file.bytes.size(), "application/octet-stream",
                                  [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                    while (server_.pause(50ms) && sink.is_writable()) {
                                    }
                                    return false;
                                  });
  }

  std::mutex mutex_;
  std::map<std::string, File> files_;
  int requests_ = 0;
  testing::LoopbackServer<Server> server_;  // last: its handlers use the members above
};

std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature) {
  Json document;
  document["version"] = version;
  document["notes"] = "Steadier downloads.";
  document["pub_date"] = "2026-12-01T12:00:00Z";
  document["platforms"][std::string(updater::platform_target())] = {{"signature", signature},
                                                                    {"url", url}};
  return document.dump();
}

// What a person sees of the program's settings: the back end's record and the page's stored one.
constexpr const char* kStoredSettings = R"js(
return JSON.parse(localStorage.getItem("halvet-lirra-config"));
)js";

// The harness's repository with a digest for every model, whose first-run download is held at
// its half (a small part file, where the disk is small) until a test says otherwise.
class DownloadFaultTest : public ProgramTest {
 protected:
  DownloadFaultTest() { repository_.serve("small.en", Serve::Held); }
  ~DownloadFaultTest() override {
    // The program uses this fixture's servers and disk: it ends before they do.
    end_program();
    for (auto folder = mounts_.rbegin(); folder != mounts_.rend(); ++folder) {
      ::umount2(folder->c_str(), MNT_DETACH);
    }
  }

  // A disk of `bytes` at `folder` that only this process and the program it starts see; false
  // without the right to mount one.
  bool mount_small_disk(const fs::path& folder, std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (!kPrivateMounts ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return false;
    }
    mounts_.push_back(folder);
    return true;
  }

  // Starts the program, listens to the model events and waits until the page has pushed its
  // settings.
  void start_listening_to_downloads() {
    // A socket file left by a killed run would be connected to before the new one is made.
    fs::remove(socket_);
    start();
    client_->request({{"listen", models::kModelReadyEvent}});
    fs::create_directories(models_dir());
    // A setting of the person's own, chosen in the page: it is stored there and pushed.
    if (settings()["backEnd"].value("mode", "") != "continuous") {
      page("main", "byText('Continuous').click();");
    }
    ASSERT_TRUE(eventually([&] {
      const Json seen = settings();
      return seen["backEnd"].value("mode", "") == "continuous" && seen["page"].is_object() &&
             seen["page"].value("mode", "") == "continuous";
    })) << settings().dump();
  }

  // Connects again once the program has started itself anew in its process (an installed
  // update), and waits for both pages.
  void reconnect() {
    client_.reset();
    ASSERT_TRUE(eventually([&] {
      try {
        client_.emplace(socket_);
        return true;
      } catch (const std::runtime_error&) {
        return false;
      }
    }));
    wait_for_pages();
    client_->request({{"listen", models::kModelReadyEvent}});
  }

  // The order of the keys in the page's stored record carries no meaning.
  Json settings() {
    const auto stored = nlohmann::json::parse(page("main", kStoredSettings).dump());
    return Json({{"backEnd", config()}, {"page", Json::parse(stored.dump())}});
  }

  // The answer of `download_model` as the page gets it: null, or the rejection's text.
  Json ask_download(const std::string& id) {
    const Json answer = client_->invoke("download_model", {{"id", id}});
    return answer.contains("error") ? answer["error"] : answer["ok"];
  }

  std::vector<Json> ready_events(const std::string& id) {
    std::vector<Json> out;
    for (const auto& event : client_->events(models::kModelReadyEvent)) {
      if (event["id"] == id) out.push_back(event);
    }
    return out;
  }

  // The `count`th model-ready event of `id`, once it has come.
  Json ready_event(const std::string& id, std::size_t count = 1) {
    std::vector<Json> events;
    EXPECT_TRUE(eventually([&] { return (events = ready_events(id)).size() >= count; }))
        << id << ": " << events.size() << " model-ready events";
    return events.size() >= count ? events[count - 1] : Json();
  }

  // Downloads `id` and waits for its outcome.
  Json download(const std::string& id, std::size_t count = 1) {
    EXPECT_EQ(ask_download(id), Json()) << id;
    return ready_event(id, count);
  }

  ::testing::AssertionResult activity_holds(const std::string& line) {
    Json lines;
    if (eventually([&] {
          lines = page("main", kActivity);
          return lines.is_array() && std::find(lines.begin(), lines.end(), line) != lines.end();
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no activity line " << line << " in " << lines.dump();
  }

  // The program still runs and answers.
  ::testing::AssertionResult still_running() {
    if (program_process_->wait(0ms) != -1) return ::testing::AssertionFailure() << "it ended";
    const Json status = client_->invoke("status");
    if (!status.contains("ok") || !status["ok"].is_object()) {
      return ::testing::AssertionFailure() << "status answered " << status.dump();
    }
    return ::testing::AssertionSuccess();
  }

  fs::path model_file(const std::string& id) const {
    return models_dir() / models::find_model(id)->file;
  }
  fs::path part_file(const std::string& id) const {
    return models_dir() / (models::find_model(id)->file + ".part");
  }

  // A completed download right after: the file is the repository's, verified, and listed.
  void expect_next_download_completes(const std::string& id, std::size_t count) {
    repository_.serve(id, Serve::Whole);
    const Json ready = download(id, count);
    EXPECT_EQ(ready, Json({{"id", id}, {"ok", true}, {"message", "Download complete."}}));
    EXPECT_TRUE(read_file(model_file(id)) == repository_.bytes(id)) << id;
    EXPECT_FALSE(fs::exists(part_file(id))) << id;
    EXPECT_TRUE(activity_holds("Model \"" + id + "\" downloaded."));
    const Json listed = client_->invoke("list_models")["ok"];
    const auto entry = std::find_if(listed.begin(), listed.end(),
                                    [&](const Json& model) { return model["id"] == id; });
    ASSERT_NE(entry, listed.end());
    EXPECT_EQ((*entry)["downloaded"], true) << id;
  }

  ScopedEnv digests_env_{"LIRRA_MODEL_DIGESTS", repository_.digests()};
  std::vector<fs::path> mounts_;
};

TEST_F(DownloadFaultTest, ABrokenDownloadSaysWhyKeepsTheOldModelAndTheNextOneCompletes) {
  const std::string old_model = "the model that was here before";
  start_listening_to_downloads();
  const Json settings_before = settings();

  const struct {
    const char* id;
    Serve serve;
    std::function<bool(const std::string&)> says;
  } cases[] = {
      {"base.en", Serve::DropMidBody,
       [&](const std::string& message) {
         return message.starts_with("download read error: " + repository_.address() +
                                    "/ggml-base.en.bin: ");
       }},
      {"small", Serve::Altered,
       [&](const std::string& message) {
         std::string altered = repository_.bytes("small");
         altered[altered.size() / 3] ^= 0x5a;
         return message == "Integrity check failed — the download was discarded. Expected sha256 " +
                               testing::sha256_hex(repository_.bytes("small")) + ", got " +
                               testing::sha256_hex(altered) + ". Please try again.";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::ofstream(model_file(c.id), std::ios::binary) << old_model;
    repository_.serve(c.id, c.serve);

    const Json ready = download(c.id);
    EXPECT_EQ(ready["ok"], false);
    const std::string message = ready.value("message", "");
    EXPECT_TRUE(c.says(message)) << message;
    EXPECT_TRUE(activity_holds("Download failed: " + message));
    EXPECT_EQ(read_file(model_file(c.id)), old_model) << "the old model stays as it was";
    EXPECT_FALSE(fs::exists(part_file(c.id)));
    EXPECT_TRUE(still_running());

    expect_next_download_completes(c.id, 2);
  }
  EXPECT_EQ(settings(), settings_before);
}

// The launch routine's own download of a first run: the dashboard comes up on its settings view
// and says why, and its Download button then fetches the model.
TEST_F(DownloadFaultTest, ABrokenFirstRunDownloadOpensTheDashboardWhoseDownloadButtonWorks) {
  repository_.serve("small.en", Serve::DropMidBody);
  start();
  client_->request({{"listen", models::kModelReadyEvent}});
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  EXPECT_TRUE(eventually([&] { return x_.viewable(dashboard); })) << "the dashboard shows";
  Json lines;
  const std::string failed =
      "Download failed: download read error: " + repository_.address() + "/ggml-small.en.bin: ";
  EXPECT_TRUE(eventually([&] {
    lines = page("main", kActivity);
    return lines.is_array() && !lines.empty() && lines[0].get<std::string>().starts_with(failed);
  })) << lines.dump();
  EXPECT_TRUE(page_shows(
      "main", R"js(return document.querySelector('[aria-label="Settings"]').title;)js", "Back"))
      << "on the settings view";
  EXPECT_FALSE(fs::exists(part_file("small.en")));
  EXPECT_FALSE(fs::exists(model_file("small.en")));
  const Json settings_before = settings();

  repository_.serve("small.en", Serve::Whole);
  // The failure's own event may have come before the listening began.
  const std::size_t seen = ready_events("small.en").size();
  ASSERT_TRUE(click(dashboard, "main", "byText('Download')"));
  EXPECT_EQ(ready_event("small.en", seen + 1),
            Json({{"id", "small.en"}, {"ok", true}, {"message", "Download complete."}}));
  EXPECT_TRUE(read_file(model_file("small.en")) == repository_.bytes("small.en"));
  EXPECT_FALSE(fs::exists(part_file("small.en")));
  EXPECT_TRUE(activity_holds("Model \"small.en\" downloaded."));
  EXPECT_TRUE(page_shows("main", "return byText('Delete download') !== null;", true));
  EXPECT_EQ(settings(), settings_before);
  EXPECT_TRUE(still_running());
}

TEST_F(DownloadFaultTest, APartFileLeftByAKilledRunGivesWayToTheNextDownload) {
  start_listening_to_downloads();
  repository_.serve("base.en", Serve::Held);
  EXPECT_EQ(ask_download("base.en"), Json());
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(part_file("base.en"), ec) == repository_.half("base.en");
  }));
  const Json settings_before = settings();
  ::kill(program_process_->pid(), SIGKILL);
  program_process_->wait();
  ASSERT_TRUE(fs::exists(part_file("base.en"))) << "the killed run left its .part file";
  // Longer than the model: a next run that wrote over it without truncating would not verify.
  std::ofstream(part_file("base.en"), std::ios::binary | std::ios::app)
      << std::string(300'000, 'x');

  start_listening_to_downloads();
  const Json listed = client_->invoke("list_models")["ok"];
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  for (const auto& model : listed) EXPECT_EQ(model["downloaded"], false) << model.dump();
  EXPECT_EQ(settings(), settings_before);

  expect_next_download_completes("base.en", 1);
  EXPECT_TRUE(still_running());
}

TEST_F(DownloadFaultTest, AFullDiskFailsTheDownloadAndLeavesTheOldModelAsItWas) {
  fs::create_directories(models_dir());
  if (!mount_small_disk(models_dir(), 512 * 1024)) {
    // Without the right to mount, the closest real thing: writes that the kernel refuses with
    // "no space left" (the download opens its ".part" file through the link).
    std::fprintf(stderr, "cannot mount a small tmpfs; the .part file leads to /dev/full\n");
    fs::create_symlink("/dev/full", part_file("large-v3-turbo"));
  }
  start_listening_to_downloads();
  // Written once the launch routine has chosen its first-run download, which it would not with a
  // model there; that download's held half shares the small disk.
  const std::string old_model(100 * 1024, 'm');
  std::ofstream(model_file("large-v3-turbo"), std::ios::binary) << old_model;
  const Json settings_before = settings();

  // A model of more than the disk has left.
  const Json ready = download("large-v3-turbo");
  EXPECT_EQ(ready, Json({{"id", "large-v3-turbo"},
                         {"ok", false},
                         {"message", "write error: No space left on device"}}));
  EXPECT_TRUE(activity_holds("Download failed: write error: No space left on device"));
  EXPECT_TRUE(read_file(model_file("large-v3-turbo")) == old_model);
  EXPECT_FALSE(fs::exists(fs::symlink_status(part_file("large-v3-turbo"))))
      << "the .part file is gone, and with it the space it took";
  EXPECT_TRUE(still_running());

  expect_next_download_completes("tiny.en", 1);
  EXPECT_EQ(settings(), settings_before);
}

TEST_F(DownloadFaultTest, TwoDownloadsOfOneModelAtOnceMakeOneVerifiedFile) {
  start_listening_to_downloads();
  const std::string old_model = "the model that was here before";
  std::ofstream(model_file("tiny.en"), std::ios::binary) << old_model;
  repository_.serve("tiny.en", Serve::Held);
  EXPECT_EQ(ask_download("tiny.en"), Json());
  ASSERT_TRUE(eventually([&] { return repository_.requests("tiny.en") == 1; }));

  EXPECT_EQ(ask_download("tiny.en"), "A download of tiny.en is already running.");
  EXPECT_EQ(read_file(model_file("tiny.en")), old_model) << "replaced only once verified";
  repository_.release("tiny.en");
  const Json ready = ready_event("tiny.en");
  EXPECT_EQ(ready, Json({{"id", "tiny.en"}, {"ok", true}, {"message", "Download complete."}}));
  EXPECT_TRUE(read_file(model_file("tiny.en")) == repository_.bytes("tiny.en"));
  EXPECT_FALSE(fs::exists(part_file("tiny.en")));

  // Once the first is done, another may run; the refused one never reached the repository.
  expect_next_download_completes("tiny.en", 2);
  EXPECT_EQ(ready_events("tiny.en").size(), 2u);
  EXPECT_EQ(repository_.requests("tiny.en"), 2);
}

// The update host of these tests, named to the program through its test environment.
class UpdateFaultTest : public DownloadFaultTest {
 protected:
  // A click on the About card's button `button`; true once clicked.
  Json click_about(const std::string& button) {
    return page("main", R"js(
const toggle = document.querySelector('[aria-label="Settings"]');
if (toggle.title !== "Back") { toggle.click(); await later(); }
const card = byText("About").closest("section");
const button = byText()js" + Json(button).dump() +
                            R"js(, card);
if (!button) return "no button";
button.click();
return true;
)js");
  }

  // The About card's update line.
  Json about_line() {
    return page("main", R"js(
const toggle = document.querySelector('[aria-label="Settings"]');
if (toggle.title !== "Back") { toggle.click(); await later(); }
const hint = byText("About").closest("section").querySelector(".row .hint");
return hint ? hint.textContent : null;
)js");
  }

  // The answer as the page gets it: the value, or the rejection's text.
  Json ask(const std::string& command) {
    const Json answer = client_->invoke(command);
    return answer.contains("error") ? answer["error"] : answer["ok"];
  }

  // A package that would never start, but that nothing below gets as far as starting.
  static std::string release_bytes() {
    std::string bytes =
        "\x7f"
        "ELF";
    bytes.resize(300'000);
    for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
  }

  ino_t program_inode() const {
    struct stat info {};
    return ::stat(program_.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  // The program folder holds the program as it was and nothing else.
  void expect_program_unchanged() {
    EXPECT_TRUE(file_bytes(program_) == program_bytes_) << "the program file stays";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(program_dir_)) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"halvet-lirra", "resources"})) << "no leftovers";
  }

  std::string program_bytes_ = file_bytes(program_);
  Certificate certificate_;
  SigningKey key_;
  ScopedEnv key_env_{"LIRRA_UPDATE_PUBKEY", key_.public_key()};
  ScopedEnv ca_env_{"LIRRA_UPDATE_CA_FILE", certificate_.cert.string()};
};

TEST_F(UpdateFaultTest, AManifestThatIsNotJsonAndAPackageThatDoesNotVerifyInstallNothing) {
  UpdateHost<httplib::SSLServer> host(certificate_.cert.c_str(), certificate_.key.c_str());
  UpdateHost<httplib::Server> plain;
  ScopedEnv endpoint("LIRRA_UPDATE_ENDPOINT", host.url("/latest-lirra.json"));
  start_listening_to_downloads();
  const Json settings_before = settings();

  host.put("latest-lirra.json", "<html><body>Moved</body></html>");
  ASSERT_EQ(click_about("Check for updates"), true);
  const std::string not_json =
      "Couldn't check for updates: the release manifest is not a JSON object";
  EXPECT_TRUE(eventually([&] { return about_line() == "Update check failed: " + not_json; }))
      << about_line().dump();
  EXPECT_EQ(ask("install_update"), not_json);
  EXPECT_TRUE(still_running());

  // A signed package changed on its way, and one offered over plain http: each is refused before
  // anything is written, and the plain one is never asked for.
  const std::string package = release_bytes();
  const std::string signature = key_.sign(package);
  std::string tampered = package;
  tampered[tampered.size() / 2] ^= 0x01;
  host.put("halvet-lirra-0.3.0", tampered);
  plain.put("halvet-lirra-0.3.0", package);
  const struct {
    std::string url;
    std::string answer;
  } cases[] = {
      {host.url("/halvet-lirra-0.3.0"),
       "Update failed to install: the package signature does not verify against the update key"},
      {plain.url("/halvet-lirra-0.3.0"),
       "Update failed to install: the package address is not https: " +
           plain.url("/halvet-lirra-0.3.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    host.put("latest-lirra.json", manifest("0.3.0", c.url, signature));
    if (&c == &cases[0]) {
      // The page offers the update, as it would.
      ASSERT_EQ(click_about("Check for updates"), true);
      EXPECT_TRUE(eventually([&] { return about_line() == "Update available: v0.3.0"; }))
          << about_line().dump();
    }
    EXPECT_EQ(ask("install_update"), c.answer);
    EXPECT_TRUE(still_running());
    expect_program_unchanged();
  }
  EXPECT_EQ(plain.requests(), 0);
  EXPECT_EQ(settings(), settings_before);

  // And the next sound package installs: the program file is replaced (a new file under the old
  // name) and the program starts itself again in its own process, with its settings. The package
  // is this very program, so that it can start.
  const std::string program = file_bytes(LIRRA_PROGRAM);
  host.put("halvet-lirra-0.3.1", program);
  host.put("latest-lirra.json",
           manifest("0.3.1", host.url("/halvet-lirra-0.3.1"), key_.sign(program)));
  const auto old_inode = program_inode();
  EXPECT_EQ(client_->invoke("install_update"), Json()) << "no answer: the program restarts";
  ASSERT_NO_FATAL_FAILURE(reconnect());
  EXPECT_NE(program_inode(), old_inode);
  EXPECT_TRUE(file_bytes(program_) == program);
  EXPECT_TRUE(still_running());
  EXPECT_TRUE(activity_holds("First run — downloading small.en…")) << "a fresh page";
  EXPECT_EQ(settings(), settings_before);
  expect_next_download_completes("tiny.en", 1);
}

TEST_F(UpdateFaultTest, AnUpdateEndpointOverHttpIsRefusedWithoutBeingAsked) {
  UpdateHost<httplib::Server> plain;
  const std::string package = release_bytes();
  plain.put("halvet-lirra-0.3.0", package);
  plain.put("latest-lirra.json",
            manifest("0.3.0", plain.url("/halvet-lirra-0.3.0"), key_.sign(package)));
  ScopedEnv endpoint("LIRRA_UPDATE_ENDPOINT", plain.url("/latest-lirra.json"));
  start_listening_to_downloads();
  const Json settings_before = settings();

  const std::string refused =
      "Updater unavailable: insecure transport is not allowed: " + plain.url("/latest-lirra.json");
  ASSERT_EQ(click_about("Check for updates"), true);
  EXPECT_TRUE(eventually([&] { return about_line() == "Update check failed: " + refused; }))
      << about_line().dump();
  EXPECT_EQ(ask("check_for_updates"), refused);
  EXPECT_EQ(ask("install_update"), refused);
  EXPECT_EQ(plain.requests(), 0) << "the endpoint is never asked";
  EXPECT_TRUE(still_running());
  expect_program_unchanged();

  expect_next_download_completes("tiny.en", 1);
  EXPECT_EQ(settings(), settings_before);
}

// A host that hangs at each point of the exchange: the check and the installation give up after
// their time-outs and say which wait ran out, the About card shows it, and nothing is installed.
TEST_F(UpdateFaultTest, AnUpdateHostThatHangsFailsWithWhatTimedOutAndInstallsNothing) {
  testing::SilentHost silent;
  UpdateHost<httplib::SSLServer> host(certificate_.cert.c_str(), certificate_.key.c_str());
  ScopedEnv timeout("LIRRA_UPDATE_TIMEOUT_MS", "2000");
  const std::string package = release_bytes();
  const std::string signature = key_.sign(package);
  const std::string endpoint = host.url("/latest-lirra.json");
  const std::string package_url = host.url("/halvet-lirra-0.3.0");
  const std::string silent_endpoint = silent.url("/latest-lirra.json");
  const std::string silent_package = silent.url("/halvet-lirra-0.3.0");

  const struct {
    const char* name;
    std::string endpoint;
    Answer manifest;
    std::string package_url;
    Answer package;
    std::string check_fails;    // the facility's message; empty: the update is found
    std::string install_fails;  // when the check does not fail
  } cases[] = {
      {"an endpoint that takes the connection and never answers", silent_endpoint, Answer::Whole,
       package_url, Answer::Whole, silent_endpoint + ": connecting timed out after 2 s", ""},
      {"a manifest request that is never answered", endpoint, Answer::Silent, package_url,
       Answer::Whole, endpoint + ": no data arrived for 2 s", ""},
      {"the manifest's head, then nothing", endpoint, Answer::HeadOnly, package_url, Answer::Whole,
       endpoint + ": no data arrived for 2 s", ""},
      {"a package host that takes the connection and never answers", endpoint, Answer::Whole,
       silent_package, Answer::Whole, "",
       "Update failed to install: " + silent_package + ": connecting timed out after 2 s"},
      {"the package's head, then nothing", endpoint, Answer::Whole, package_url, Answer::HeadOnly,
       "", "Update failed to install: " + package_url + ": no data arrived for 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.put("latest-lirra.json", manifest("0.3.0", c.package_url, signature), c.manifest);
    host.put("halvet-lirra-0.3.0", package, c.package);
    ScopedEnv endpoint_env("LIRRA_UPDATE_ENDPOINT", c.endpoint);
    start_listening_to_downloads();

    const std::string check_failure = "Couldn't check for updates: " + c.check_fails;
    const std::string line = c.check_fails.empty() ? "Update available: v0.3.0"
                                                   : "Update check failed: " + check_failure;
    ASSERT_EQ(click_about("Check for updates"), true);
    EXPECT_TRUE(eventually([&] { return about_line() == line; })) << about_line().dump();
    EXPECT_EQ(ask("install_update"), c.check_fails.empty() ? c.install_fails : check_failure);
    EXPECT_TRUE(still_running());
    expect_program_unchanged();
    end_program();
  }
}

// The new program's file appears beside the program; the run is killed while it writes it.
TEST_F(UpdateFaultTest, AnInstallationKilledWhileItWritesLeavesTheProgramAndTheNextStartClearsUp) {
  UpdateHost<httplib::SSLServer> host(certificate_.cert.c_str(), certificate_.key.c_str());
  ScopedEnv endpoint("LIRRA_UPDATE_ENDPOINT", host.url("/latest-lirra.json"));
  // Large enough that writing and flushing it takes a while after its file appears.
  std::string package = release_bytes();
  package.resize(64 << 20, '\x5a');
  host.put("halvet-lirra-0.3.0", package);
  host.put("latest-lirra.json",
           manifest("0.3.0", host.url("/halvet-lirra-0.3.0"), key_.sign(package)));
  // Files whose names are near the installation's own are the person's, and stay.
  const std::vector<fs::path> others = {program_dir_ / ".halvet-lirra.update-notes.txt",
                                        program_dir_ / "halvet-lirra.update-k3Xq9Z",
                                        program_dir_ / ".halvet-lirra.update-k3Xq9"};
  for (const auto& other : others) std::ofstream(other) << "mine";
  start_listening_to_downloads();
  const auto inode = program_inode();

  const FileDescriptor watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch.is_open());
  ASSERT_GE(::inotify_add_watch(watch.get(), program_dir_.c_str(), IN_CREATE), 0);
  std::thread install([&] { client_->invoke("install_update"); });
  std::string created;
  EXPECT_TRUE(eventually(
      [&] {
        alignas(inotify_event) char buffer[4096];
        const ssize_t count = ::read(watch.get(), buffer, sizeof buffer);
        for (ssize_t at = 0; at < count;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len > 0 &&
              std::string_view(event->name).starts_with(".halvet-lirra.update-")) {
            created = event->name;
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return !created.empty();
      },
      60s, 1ms));
  ::kill(program_process_->pid(), SIGKILL);
  program_process_->wait();
  install.join();
  ASSERT_FALSE(created.empty());
  ASSERT_TRUE(fs::exists(program_dir_ / created)) << "the killed run left its file";
  EXPECT_EQ(program_inode(), inode);
  EXPECT_TRUE(file_bytes(program_) == program_bytes_) << "the program stays as it was";

  start_listening_to_downloads();
  EXPECT_FALSE(fs::exists(program_dir_ / created)) << "the leftover is gone";
  for (const auto& other : others) EXPECT_EQ(read_file(other), "mine") << other;
  for (const auto& other : others) fs::remove(other);
  expect_program_unchanged();
  EXPECT_TRUE(still_running());
}

TEST_F(UpdateFaultTest, AFullDiskDuringInstallationInstallsNothingAndLeavesTheProgramAsItWas) {
  // The program folder on a disk with less room left than the package needs.
  const auto pages = [](std::uintmax_t bytes) { return (bytes + 4095) / 4096 * 4096; };
  const std::uintmax_t used =
      pages(fs::file_size(LIRRA_PROGRAM)) + pages(fs::file_size(TEST_SPEECH_SERVER_PATH));
  if (!mount_small_disk(program_dir_, used + 128 * 1024)) {
    GTEST_SKIP() << "cannot mount a small disk for the program";
  }
  fs::create_directories(server_.parent_path());
  fs::copy_file(LIRRA_PROGRAM, program_);
  fs::copy_file(TEST_SPEECH_SERVER_PATH, server_);
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(program_dir_.c_str(), &disk), 0);
  const std::string package = release_bytes();
  ASSERT_LT(disk.f_bavail * disk.f_frsize, package.size()) << "the package does not fit";

  UpdateHost<httplib::SSLServer> host(certificate_.cert.c_str(), certificate_.key.c_str());
  ScopedEnv endpoint("LIRRA_UPDATE_ENDPOINT", host.url("/latest-lirra.json"));
  host.put("halvet-lirra-0.3.0", package);
  host.put("latest-lirra.json",
           manifest("0.3.0", host.url("/halvet-lirra-0.3.0"), key_.sign(package)));
  start_listening_to_downloads();
  const auto inode = program_inode();

  EXPECT_EQ(ask("install_update"),
            "Update failed to install: cannot write the new program: No space left on device");
  EXPECT_EQ(program_inode(), inode);
  expect_program_unchanged();
  EXPECT_TRUE(still_running());
}

}  // namespace
}  // namespace lirra::e2e
