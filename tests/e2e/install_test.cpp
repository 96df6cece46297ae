// `cmake --install` of this build under a fresh prefix: what lands where, and that the installed
// program starts its speech server from there.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "pulse_server.h"
#include "test_support.h"
#include "xvfb_server.h"

namespace lirra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The whisper-server built in the source tree; the second test skips without it, and a copy of it
// plays the stale server.
const fs::path kSourceServer = LIRRA_SOURCE_DIR "/resources/whisper-bin/whisper-server";

// Where scripts/fetch-engine keeps the whisper.cpp source, with the project's test models.
fs::path test_model() {
  // XDG_CACHE_HOME counts only when it is absolute, for example "/tmp/c" but not "c"; otherwise
  // HOME/.cache is used, and with neither set the path cannot exist, so the second test skips.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path base = cache != nullptr && cache[0] == '/' ? fs::path(cache)
                        : home != nullptr                   ? fs::path(home) / ".cache"
                                                            : fs::path("/nonexistent");
  return base / "halvet-lirra" / "engine" / "whisper.cpp-1.7.5" / "models" /
         "for-tests-ggml-tiny.en.bin";
}

// The pids of the processes running `executable`.
std::vector<pid_t> running(const fs::path& executable) {
  std::vector<pid_t> pids;
  // Entries that are not processes, or whose exe link cannot be read, give an empty path through
  // the error_code overload instead of throwing, so they never match.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // Only an exact path matches, so the stale copy under home/stale is never counted as the
    // installed server.
    if (fs::read_symlink(entry.path() / "exe", ec) == executable) {
      pids.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return pids;
}

// Whether some process has `file` mapped (a library it loaded).
bool mapped_anywhere(const fs::path& file) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // A maps file that cannot be opened leaves the stream failed, so its loop reads nothing and
    // the scan goes on.
    std::ifstream maps(entry.path() / "maps");
    std::string line;
    while (std::getline(maps, line)) {
      // The path of a mapped file is the last field of a maps line, so a suffix match finds the
      // library wherever the kernel lists it.
      if (line.ends_with(file.native())) return true;
    }
  }
  return false;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every path is single-quoted for the shell, and all output goes to install.log so a failed
    // install prints it.
    const std::string command = std::string("'") + LIRRA_CMAKE + "' --install '" + LIRRA_BUILD_DIR +
                                "' --prefix '" + prefix_.string() + "' > '" +
                                (home_.path() / "install.log").string() + "' 2>&1";
    // An assertion failing in SetUp ends the test before its body runs.
    ASSERT_EQ(std::system(command.c_str()), 0) << testing::read_file(home_.path() / "install.log");
  }

  fs::path installed_extension() const {
    return prefix_ / "lib" / "halvet-lirra" / "web-extensions" / "libhalvet-lirra-pages.so";
  }

  TempDir home_;
  // Declared after home_ so that home_ is built first; reordering the two would read an unbuilt
  // TempDir.
  fs::path prefix_ = home_.path() / "prefix";
};

TEST_F(InstallTest, PutsTheProgramItsResourcesADesktopEntryAndTheIconsUnderThePrefix) {
  const fs::path program = prefix_ / "bin" / "halvet-lirra";
  ASSERT_TRUE(fs::is_regular_file(program));
  // Masking with owner_exec leaves none exactly when the owner cannot run the program.
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_directory(prefix_ / "lib" / "halvet-lirra" / "resources" / "whisper-bin"));
  // The placeholder that keeps the empty folder in the repository must not be installed.
  EXPECT_FALSE(
      fs::exists(prefix_ / "lib" / "halvet-lirra" / "resources" / "whisper-bin" / ".gitkeep"));
  EXPECT_TRUE(fs::is_regular_file(installed_extension()));

  const std::string entry =
      testing::read_file(prefix_ / "share" / "applications" / "com.halvet.lirra.desktop");
  // Each line is looked for with its newline, so "Name=Halvet Lirra" does not pass on a longer
  // value such as "Name=Halvet Lirra X".
  for (const std::string line : {"[Desktop Entry]", "Type=Application", "Name=Halvet Lirra",
                                 "Icon=com.halvet.lirra", "Terminal=false"}) {
    EXPECT_NE(entry.find(line + "\n"), std::string::npos) << line << " in\n" << entry;
  }
  EXPECT_NE(entry.find("Exec=" + program.string() + "\n"), std::string::npos) << entry;
  // Validation runs only where desktop-file-validate is on the PATH; elsewhere the checks above
  // stand alone.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    const std::string validate =
        "desktop-file-validate '" +
        (prefix_ / "share" / "applications" / "com.halvet.lirra.desktop").string() + "'";
    EXPECT_EQ(std::system(validate.c_str()), 0);
  }

  for (const int side : {32, 128, 256}) {
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const fs::path icon =
        prefix_ / "share" / "icons" / "hicolor" / size / "apps" / "com.halvet.lirra.png";
    int width = 0, height = 0;
    // Returns null when the file is missing or not an image, and reads the size without decoding
    // the whole picture.
    ASSERT_NE(gdk_pixbuf_get_file_info(icon.c_str(), &width, &height), nullptr) << icon;
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(side, side)) << icon;
  }
}

TEST_F(InstallTest, TheInstalledProgramEndsAStaleServerAndStartsItsOwnFromThePrefix) {
  if (!fs::exists(kSourceServer) || !fs::exists(test_model())) {
    GTEST_SKIP() << "no whisper-server built from the whisper.cpp source to install (looked for "
                 << kSourceServer << " and " << test_model()
                 << "); run scripts/fetch-engine --from <whisper.cpp-1.7.5 source archive>";
  }
  const fs::path server =
      prefix_ / "lib" / "halvet-lirra" / "resources" / "whisper-bin" / "whisper-server";
  ASSERT_TRUE(fs::exists(server));
  const fs::path model = test_model();  // found through HOME, which the program gets anew

  // A person's first start with a model downloaded: the page starts dictation by itself.
  testing::XvfbServer x;
  testing::PulseServer pulse;
  const fs::path data = home_.path() / "data";
  fs::create_directories(data / "com.halvet.lirra" / "models");
  // The tiny test model is put there under the small.en name, so the program finds a model already
  // downloaded.
  fs::copy_file(model, data / "com.halvet.lirra" / "models" / "ggml-small.en.bin");
  fs::create_directories(home_.path() / "run");
  // Owner-only access, as the XDG base directory rules require of a runtime directory.
  fs::permissions(home_.path() / "run", fs::perms::owner_all);
  ScopedEnv home("HOME", home_.path().string());
  ScopedEnv data_home("XDG_DATA_HOME", data.string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", (home_.path() / "run").string());
  ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  // Leak reports are turned off under AddressSanitizer, since the program and its server are
  // killed below.
  ScopedEnv asan("ASAN_OPTIONS", "detect_leaks=0");

  // A server left from an earlier run holds the server port.
  const fs::path stale_folder = home_.path() / "stale";
  fs::create_directories(stale_folder);
  fs::copy_file(kSourceServer, stale_folder / "whisper-server");
  // The stale server takes port 5292 before the program starts, so the program has to end it to
  // start its own.
  testing::ChildProcess stale({(stale_folder / "whisper-server").string(), "-m", model.string(),
                               "--host", "127.0.0.1", "--port", "5292"});
  // The stale server may need up to 30 seconds to load the model and bind the port.
  ASSERT_TRUE(testing::eventually([] { return !testing::port_is_free(5292); }, 30s));

  testing::ChildProcess program({(prefix_ / "bin" / "halvet-lirra").string()});
  EXPECT_TRUE(testing::eventually([&] { return stale.ended(); })) << "the stale server ended";
  EXPECT_TRUE(testing::eventually([&] { return !running(server).empty(); }, 60s))
      << "the installed program runs " << server;
  EXPECT_TRUE(testing::eventually([&] { return mapped_anywhere(installed_extension()); }))
      << "its web process loads " << installed_extension();

  // The release program has no way in from outside; it is ended the hard way, and so is its
  // server (which a normal quit would have ended).
  program.end();
  // Killing the program leaves its server running, so every process of the installed server is
  // killed here.
  for (const pid_t child : running(server)) ::kill(child, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return running(server).empty(); }));
}

}  // namespace
}  // namespace lirra
