// The real program under Xvfb, driven through its automation socket (a test-only build of the
// program) and inspected from outside: its windows through X, its files, its ports and processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "pulse_server.h"
#include "test_support.h"
#include "util/json.h"
#include "x_inspector.h"
#include "xvfb_server.h"

extern char** environ;

namespace lirra {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::port_is_free;
using testing::ScopedEnv;
using testing::TempDir;
using testing::XInspector;

constexpr const char* kPillTitle = "Halvet Lirra — Status";
constexpr const char* kDashboardTitle = "Halvet Lirra";

// JSON lines to and from the program's automation socket.
class AutomationClient {
 public:
  explicit AutomationClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect to the automation socket");
    }
    reader_ = std::thread([this] { read_lines(); });
  }
  ~AutomationClient() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

  // Sends a request and waits for its answer.
  Json request(Json message) {
    const int id = ++next_id_;
    message["id"] = id;
    const std::string line = message.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return Json();
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [&] { return answers_.count(id) != 0 || closed_; });
    return answers_.count(id) ? answers_[id] : Json();
  }

  Json invoke(const std::string& command, Json args = Json::object()) {
    return request({{"invoke", command}, {"args", std::move(args)}});
  }

  // Every payload of `event` seen so far, waiting until there are `count`.
  std::vector<Json> events(const std::string& event, std::size_t count = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return matching(event).size() >= count || closed_; });
    return matching(event);
  }

 private:
  std::vector<Json> matching(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& e : events_) {
      if (e["event"] == event) out.push_back(e["payload"]);
    }
    return out;
  }

  void read_lines() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
      if (count <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(count));
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        Json message = Json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        if (message.contains("event")) {
          events_.push_back(std::move(message));
        } else if (message.contains("id") && message["id"].is_number_integer()) {
          const int id = message["id"].get<int>();
          answers_[id] = std::move(message);
        } else {
          std::fprintf(stderr, "automation: unexpected line %s\n", message.dump().c_str());
        }
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  int fd_ = -1;
  int next_id_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Json> answers_;
  std::vector<Json> events_;
  bool closed_ = false;
};

// A process started with the environment of the test.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~Process() {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when the process did not exit normally within the patience.
  int wait(std::chrono::milliseconds patience = 60s) {
    if (waited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    waited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  int status_ = -1;
};

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Bottom-to-top position of `window` among the root's children; -1 when it is not one.
int stacking_index(Display* display, ::Window window) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  int index = -1;
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == window) index = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return index;
}

void save_screenshot(Display* display, const std::filesystem::path& file) {
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  std::vector<guchar> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      guchar* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      out[0] = static_cast<guchar>((pixel >> 16) & 0xff);
      out[1] = static_cast<guchar>((pixel >> 8) & 0xff);
      out[2] = static_cast<guchar>(pixel & 0xff);
    }
  }
  XDestroyImage(image);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                               height, width * 3, nullptr, nullptr);
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    // A window that goes away while the test looks at it is no reason to end the test process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::filesystem::create_directories(run_dir_);
    std::filesystem::permissions(run_dir_, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(data_dir_);
    std::filesystem::create_directories(program_dir_ / "resources" / "whisper-bin");
    std::filesystem::copy_file(LIRRA_PROGRAM, program_);
    std::filesystem::copy_file(TEST_SPEECH_SERVER_PATH, server_);
  }

  ~ProgramTest() override {
    if (program_process_ && program_process_->wait(0ms) == -1) {
      if (client_) client_->request({{"tray_menu", "quit"}});
      program_process_->wait(30s);
    }
    client_.reset();
  }

  // Starts the program and connects to its automation socket.
  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), program_.string());
    started_at_ = std::chrono::steady_clock::now();
    program_process_.emplace(args);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket_); }));
    client_.emplace(socket_);
  }

  // The top-level window with this title and at least this width: the tray icon's own small
  // window carries the product name too.
  ::Window wait_window(const std::string& title, int min_width = 100) {
    ::Window found = 0;
    EXPECT_TRUE(eventually([&] {
      Display* d = x_.display();
      ::Window root = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned count = 0;
      XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
      for (unsigned i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes{};
        if (x_.text_property(children[i], "_NET_WM_NAME") == title &&
            !x_.is_client_leader(children[i]) &&
            XGetWindowAttributes(d, children[i], &attributes) && attributes.width >= min_width) {
          found = children[i];
        }
      }
      if (children != nullptr) XFree(children);
      return found != 0;
    })) << title;
    return found;
  }

  std::filesystem::path position_file() const {
    return data_dir_ / "com.halvet.lirra" / "overlay-pos.txt";
  }

  testing::XvfbServer xvfb_;
  TempDir home_;
  std::filesystem::path run_dir_ = home_.path() / "run";
  std::filesystem::path data_dir_ = home_.path() / "data";
  std::filesystem::path socket_ = run_dir_ / "automation.sock";
  TempDir program_folder_;
  std::filesystem::path program_dir_ = program_folder_.path();
  std::filesystem::path program_ = program_dir_ / "halvet-lirra";
  std::filesystem::path server_ = program_dir_ / "resources" / "whisper-bin" / "whisper-server";
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv data_env_{"XDG_DATA_HOME", data_dir_.string()};
  ScopedEnv run_env_{"XDG_RUNTIME_DIR", run_dir_.string()};
  ScopedEnv socket_env_{"LIRRA_AUTOMATION_SOCKET", socket_.string()};
  ScopedEnv bridge_env_{"NO_AT_BRIDGE", "1"};
  // In the sanitizer build the program's own leak report would end it with another exit code; the
  // leaks of a whole WebKit program are the libraries' (the unit tests check our code for leaks).
  ScopedEnv asan_env_{"ASAN_OPTIONS", "detect_leaks=0"};
  XInspector x_;
  std::optional<Process> program_process_;
  std::optional<AutomationClient> client_;
  std::chrono::steady_clock::time_point started_at_;
};

TEST_F(ProgramTest, StartsWithTheDashboardHiddenAndThePillShownOnTop) {
  start({"--background"});  // the first launch ignores its arguments
  const ::Window pill = wait_window(kPillTitle);
  ASSERT_TRUE(eventually([&] { return x_.viewable(pill); }));
  const auto mapped_after = std::chrono::steady_clock::now() - started_at_;
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  EXPECT_FALSE(x_.viewable(dashboard));
  const auto state = x_.atom_list(pill, "_NET_WM_STATE");
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());

  // Another window put over the pill is below it again within a watcher period or so.
  Display* d = x_.display();
  const auto at = x_.position(pill);
  const ::Window cover =
      XCreateSimpleWindow(d, DefaultRootWindow(d), at.x, at.y, 300, 200, 0, 0, 0);
  XMapRaised(d, cover);
  XSync(d, False);
  EXPECT_TRUE(eventually([&] { return stacking_index(d, pill) > stacking_index(d, cover); }));
  XDestroyWindow(d, cover);
  XSync(d, False);

  // Measured for the README, not asserted.
  std::printf("[ measure  ] exec to pill mapped: %.0f ms; resident memory: %ld KiB\n",
              std::chrono::duration<double, std::milli>(mapped_after).count(),
              resident_kib(program_process_->pid()));

  const Json status = client_->invoke("status");
  EXPECT_EQ(
      status["ok"].dump(),
      R"({"armed":false,"recording":false,"busy":false,"engineRunning":false,"modelId":null})");
}

TEST_F(ProgramTest, MovingThePillWritesThePositionFileOnEveryMove) {
  start();
  const ::Window pill = wait_window(kPillTitle);
  ASSERT_TRUE(eventually([&] { return x_.viewable(pill); }));
  for (const auto& [x, y, text] : {std::tuple{300, 400, "300,400"}, std::tuple{5, 6, "5,6"}}) {
    x_.move(pill, x, y);
    EXPECT_TRUE(eventually([&, text = text] {
      return testing::read_file(position_file()) == text;
    })) << testing::read_file(position_file());
  }
}

TEST_F(ProgramTest, ACloseRequestHidesAWindowAndTheProgramGoesOn) {
  start();
  const ::Window pill = wait_window(kPillTitle);
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  ASSERT_TRUE(eventually([&] { return x_.viewable(pill); }));
  ASSERT_TRUE(client_->invoke("show_dashboard").contains("ok"));
  ASSERT_TRUE(eventually([&] { return x_.viewable(dashboard); }));

  for (const ::Window window : {pill, dashboard}) {
    x_.send_delete(window);
    EXPECT_TRUE(eventually([&] { return !x_.viewable(window); }));
  }
  EXPECT_TRUE(client_->invoke("status").contains("ok")) << "still running";
  EXPECT_EQ(program_process_->wait(0ms), -1);
}

TEST_F(ProgramTest, ASecondLaunchShowsTheDashboardUnlessItSaysBackground) {
  start();
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  ASSERT_TRUE(eventually([&] { return x_.viewable(wait_window(kPillTitle)); }));
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--background"}, false},
      {{"--minimized", "--background"}, false},
      {{}, true},
      {{"--BACKGROUND"}, true},
      {{"--background=1"}, true},
  };
  for (const auto& [args, shows] : cases) {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process second(argv);
    EXPECT_EQ(second.wait(), 0);
    client_->invoke("status");  // the hand-over has been handled by the time this is answered
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(x_.viewable(dashboard), shows) << ::testing::PrintToString(args);
    if (x_.viewable(dashboard)) {
      x_.send_delete(dashboard);
      ASSERT_TRUE(eventually([&] { return !x_.viewable(dashboard); }));
    }
  }
}

TEST_F(ProgramTest, QuitStopsListeningShutsTheServerDownAndFreesTheLock) {
  testing::PulseServer pulse;  // the microphone
  std::filesystem::create_directories(data_dir_ / "com.halvet.lirra" / "models");
  std::ofstream(data_dir_ / "com.halvet.lirra" / "models" / "ggml-base.en.bin") << "model";
  start();
  ASSERT_EQ(client_->invoke("start_listening")["ok"], nullptr);
  const Json status = client_->invoke("status")["ok"];
  EXPECT_TRUE(status["armed"].get<bool>());
  EXPECT_TRUE(status["engineRunning"].get<bool>());
  EXPECT_FALSE(port_is_free(engine::kRuntimeLockPort)) << "the lock is held";

  pid_t server = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == server_) {
      server = std::stoi(entry.path().filename().string());
    }
  }
  ASSERT_GT(server, 0);

  client_->request({{"tray_menu", "quit"}});
  EXPECT_EQ(program_process_->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(server))) << "server ended";
  EXPECT_TRUE(port_is_free(engine::kRuntimeLockPort)) << "the lock is free";
  // The order on the way out (listening first, then the server) is shown in startup_test: the
  // pages, and this client, hear nothing once the event loop has ended.
}

TEST_F(ProgramTest, QuitWhileTheServerIsStillStartingEndsWithZero) {
  ScopedEnv slow("TEST_SPEECH_SERVER_READY_DELAY_MS", "60000");
  std::filesystem::create_directories(data_dir_ / "com.halvet.lirra" / "models");
  std::ofstream(data_dir_ / "com.halvet.lirra" / "models" / "ggml-base.en.bin") << "model";
  start();
  client_->request({{"listen", "lirra://engine-phase"}});
  // The start waits for the server on a task of its own and still uses the program as it ends.
  auto starting = std::async(std::launch::async, [&] {
    return client_->invoke("start_engine", {{"modelId", "base.en"}});
  });
  ASSERT_FALSE(client_->events("lirra://engine-phase", 1).empty());

  client_->request({{"tray_menu", "quit"}});
  EXPECT_EQ(program_process_->wait(), 0);
  starting.wait();
}

TEST_F(ProgramTest, Screenshot) {
  start();
  const ::Window pill = wait_window(kPillTitle);
  const ::Window dashboard = wait_window(kDashboardTitle, 400);
  ASSERT_TRUE(client_->invoke("show_dashboard").contains("ok"));
  ASSERT_TRUE(eventually([&] { return x_.viewable(dashboard) && x_.viewable(pill); }));
  x_.move(pill, 560, 40);
  std::this_thread::sleep_for(1500ms);  // the pages paint
  save_screenshot(x_.display(), LIRRA_SCREENSHOT);
  std::printf("[ screenshot ] %s\n", LIRRA_SCREENSHOT);
}

}  // namespace
}  // namespace lirra
