#pragma once

// The end-to-end harness: the real program (a test-only build with the automation socket) run
// under a private Xvfb in folders of the test's own, driven through its socket and through the
// X pointer, and inspected from outside: its windows through X, its pages through the socket's
// eval request, its files, ports and processes.
//
//   TEST_F(ProgramTest, Something) {
//     add_model("small.en");                  // the models folder holds ggml-small.en.bin
//     start();                                // the program and its automation socket
//     const ::Window dashboard = wait_window(kDashboardTitle, 400);
//     page("main", "return document.title");  // JavaScript in a page: an async function body
//     click(dashboard, "main", "byText('Continuous')");  // a pointer click on an element
//     quit();                                 // through the tray menu; exit code 0
//   }
//
// Unless a test says otherwise the program runs as on a first run whose model download is still
// under way: the speech server is present, the models folder is empty, the pages' storage is
// empty, and the model repository (a local server, never the internet) answers every model with
// a download that reaches 42 % and then goes on a byte at a time. The launch routine of the
// dashboard therefore downloads "small.en", keeps the dashboard hidden and does nothing more.
//
// Include it after GoogleTest: Xlib defines macros (None, Bool, Status) that clash with its names.

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "util/json.h"
#include "x_inspector.h"
#include "xvfb_server.h"

extern char** environ;

namespace lirra::e2e {

using namespace std::chrono_literals;
using testing::eventually;

// The lines of the dashboard's Activity card, newest first: a script for `page("main", …)`. The
// card is part of the settings view, so the page is turned to that view for the reading and back
// again.
inline constexpr const char* kActivity = R"js(
const toggle = document.querySelector('[aria-label="Settings"]');
const wasOpen = toggle.title === "Back";
if (!wasOpen) { toggle.click(); await later(); }
const heading = byText("Activity");
const card = heading && heading.closest(".card, section");
const lines = card ? [...card.querySelectorAll("li")].map((line) => line.textContent) : [];
if (!wasOpen) { toggle.click(); await later(); }
return lines;
)js";

inline constexpr const char* kPillTitle = "Halvet Lirra — Status";
inline constexpr const char* kDashboardTitle = "Halvet Lirra";

// JSON lines to and from the program's automation socket.
class AutomationClient {
 public:
  explicit AutomationClient(const std::filesystem::path& path) {
    fd_ = testing::connect_unix_socket(path);
    reader_ = std::thread([this] { read_lines(); });
  }
  ~AutomationClient() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  AutomationClient(const AutomationClient&) = delete;
  AutomationClient& operator=(const AutomationClient&) = delete;

  // Sends a request and waits for its answer; null when the program has gone.
  Json request(Json message) {
    int id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++next_id_;
    }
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

  // `script` as the body of an async function in the page of the window `label`.
  Json eval(const std::string& label, const std::string& script) {
    return request({{"eval", label}, {"script", script}});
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
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int next_id_ = 0;
  std::map<int, Json> answers_;
  std::vector<Json> events_;
  bool closed_ = false;
};

// A process started with the environment of the test: a path, or a program found on PATH. With
// `output`, its standard output and error go to that file. With `own_group` it leads a process
// group of its own, as a shell with job control starts a command: what the terminal sends (Ctrl+C,
// a hang-up) goes to that group, the process and its children alike.
class Process {
 public:
  explicit Process(std::vector<std::string> argv, const std::filesystem::path& output = {},
                   bool own_group = false) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
      posix_spawnattr_setpgroup(&attributes, 0);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    const int error = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Process() {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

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

// The model repository on loopback. Every model is a download of kAnnouncedBytes that sends
// kFirstBytes at once and then one byte every 50 ms, so it shows as 42 % done for minutes and
// neither finishes nor fails while a test runs; it ends when the repository does.
class ModelRepository {
 public:
  static constexpr std::size_t kAnnouncedBytes = 1'000'000;
  static constexpr std::size_t kFirstBytes = 420'000;

  ModelRepository() {
    server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        requested_.push_back(request.path);
      }
      response.set_content_provider(
          kAnnouncedBytes, "application/octet-stream",
          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < kFirstBytes) {
              const std::string first(kFirstBytes - offset, '\0');
              return sink.write(first.data(), first.size());
            }
            std::unique_lock lock(mutex_);
            if (ending_.wait_for(lock, 50ms, [&] { return ended_; })) return false;
            lock.unlock();
            const char byte = 0;
            return sink.write(&byte, 1);
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ModelRepository() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ending_.notify_all();
    server_.stop();
    serving_.join();
  }
  ModelRepository(const ModelRepository&) = delete;
  ModelRepository& operator=(const ModelRepository&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The paths asked for so far, in order.
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mutex_;
  std::condition_variable ending_;
  bool ended_ = false;
  std::vector<std::string> requested_;
};

// A window's pixels as X holds them, each 0xAARRGGBB and not premultiplied. Opaque unless the
// window has a visual with an alpha channel (the pill's): then its transparent parts stay so.
struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  bool empty() const { return pixels.empty(); }
  std::uint32_t at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return pixels[static_cast<std::size_t>(y) * width + x];
  }
  // 0xRRGGBB
  std::uint32_t rgb(int x, int y) const { return at(x, y) & 0xffffff; }
  bool operator==(const WindowImage&) const = default;
};

inline WindowImage grab(Display* display, ::Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return {};
  const std::unique_ptr<XImage, int (*)(XImage*)> image(
      XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap),
      [](XImage* raw) { return XDestroyImage(raw); });
  if (!image) return {};
  const bool alpha = attributes.depth == 32;
  WindowImage out{attributes.width, attributes.height, {}};
  out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const auto pixel = static_cast<std::uint32_t>(XGetPixel(image.get(), x, y));
      const std::uint32_t a = alpha ? pixel >> 24 : 0xff;
      std::uint32_t channels[3] = {(pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff};
      // X keeps an alpha visual's colours premultiplied.
      for (auto& channel : channels) {
        if (a != 0 && a != 0xff) channel = std::min<std::uint32_t>(0xff, channel * 0xff / a);
      }
      out.pixels.push_back(a << 24 | channels[0] << 16 | channels[1] << 8 | channels[2]);
    }
  }
  return out;
}

inline bool save_png(const WindowImage& image, const std::filesystem::path& file) {
  if (image.empty()) return false;
  std::vector<guchar> rgba;
  rgba.reserve(image.pixels.size() * 4);
  for (const auto pixel : image.pixels) {
    for (const int shift : {16, 8, 0, 24}) rgba.push_back(static_cast<guchar>(pixel >> shift));
  }
  const std::unique_ptr<GdkPixbuf, void (*)(gpointer)> pixbuf(
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                               image.width * 4, nullptr, nullptr),
      g_object_unref);
  std::filesystem::create_directories(file.parent_path());
  return pixbuf && gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", nullptr, nullptr);
}

// The process whose executable is `executable`, or 0 when none runs.
inline pid_t process_running(const std::filesystem::path& executable) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == executable) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return 0;
}

// Whether 0xRRGGBB `seen` is `wanted` give or take `tolerance` in each channel.
inline bool near_colour(std::uint32_t seen, std::uint32_t wanted, int tolerance = 0) {
  for (const int shift : {16, 8, 0}) {
    const int a = static_cast<int>((seen >> shift) & 0xff);
    const int b = static_cast<int>((wanted >> shift) & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

// Helpers that every page script may use.
inline constexpr const char* kPagePrelude = R"js(
// The innermost element (below `root`) whose whole text is `text`.
const byText = (text, root = document) => {
  let found = null;
  for (const element of root.querySelectorAll("*")) {
    if (element.textContent.trim() === text) found = element;
  }
  return found;
};
const textOf = (selector) => {
  const element = document.querySelector(selector);
  return element ? element.textContent.trim() : null;
};
// The middle of an element's box in the window.
const boxMiddle = (element) => {
  if (!element) return null;
  const box = element.getBoundingClientRect();
  return { x: Math.floor(box.left + box.width / 2), y: Math.floor(box.top + box.height / 2) };
};
// The middle of an element, scrolled into view unless a click there lands on it already; null
// when a click there would land on something else. An element at a fractional place would move
// by a pixel on every scroll to the centre, so one in view stays where it is.
const middleOf = (element) => {
  if (!element) return null;
  const clickable = () => {
    const middle = boxMiddle(element);
    return element.contains(document.elementFromPoint(middle.x, middle.y)) ? middle : null;
  };
  const seen = clickable();
  if (seen) return seen;
  element.scrollIntoView({ block: "center" });
  return clickable();
};
// A task later: what a click has rendered is in the document by then.
const later = () => new Promise((resolve) => setTimeout(resolve, 0));
)js";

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

  ~ProgramTest() override { end_program(); }

  // Ends a program that still runs, the way quit() does but without judging it. A fixture whose
  // own members the program uses (a desktop's servers) calls it first.
  void end_program() {
    if (program_process_ && program_process_->wait(0ms) == -1) {
      if (client_) client_->request({{"tray_menu", "quit"}});
      program_process_->wait(30s);
    }
    client_.reset();
  }

  // Starts the program, connects to its automation socket and waits until both pages have
  // rendered their content.
  void start(std::vector<std::string> args = {}) {
    client_.reset();
    args.insert(args.begin(), program_.string());
    started_at_ = std::chrono::steady_clock::now();
    program_process_.emplace(args, std::filesystem::path(), own_process_group_);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket_); }));
    client_.emplace(socket_);
    for (const char* label : {"main", "overlay"}) {
      ASSERT_TRUE(eventually([&] {
        return client_->eval(label, R"js(
const root = document.getElementById("root");
return location.protocol === "app:" && root !== null && root.childElementCount > 0;
)js")["ok"] == true;
      })) << label
          << " page";
    }
  }

  // Quits through the tray menu, as a person does, and waits for the program to end.
  void quit() {
    client_->request({{"tray_menu", "quit"}});
    EXPECT_EQ(program_process_->wait(), 0);
    client_.reset();
  }

  // A downloaded model in the models folder.
  void add_model(const std::string& id) {
    std::filesystem::create_directories(models_dir());
    std::ofstream(models_dir() / ("ggml-" + id + ".bin")) << "model";
  }

  // The program's window with this title and at least this width: the tray icon's own small
  // window carries the product name too. Without a window manager it is a child of the root;
  // under one, a shown window sits inside the manager's frame.
  ::Window wait_window(const std::string& title, int min_width = 100) {
    ::Window found = 0;
    EXPECT_TRUE(eventually([&] {
      found = x_.find_in_tree([&](::Window window) {
        XWindowAttributes attributes{};
        return x_.text_property(window, "_NET_WM_NAME") == title && !x_.is_client_leader(window) &&
               XGetWindowAttributes(x_.display(), window, &attributes) &&
               attributes.width >= min_width;
      });
      return found != 0;
    })) << title;
    return found;
  }

  // The awaited return value of `script` (an async function body, with kPagePrelude's helpers)
  // in the page of the window `label`; null when it threw, which is printed.
  Json page(const std::string& label, const std::string& script) {
    const Json answer = client_->eval(label, std::string(kPagePrelude) + script);
    if (!answer.contains("ok")) {
      std::fprintf(stderr, "page %s: %s\n", label.c_str(), answer.dump().c_str());
      return Json();
    }
    return answer["ok"];
  }

  // Whether the page comes to give `expected` for `script` within the patience.
  ::testing::AssertionResult page_shows(const std::string& label, const std::string& script,
                                        const Json& expected) {
    Json seen;
    if (eventually([&] { return (seen = page(label, script)) == expected; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << label << " shows " << seen.dump() << ", not " << expected.dump();
  }

  Json pill_text() { return page("overlay", "return textOf('.node-text');"); }

  // Where the point that `script` returns ({x, y} in the page of `label`) is on the screen, once
  // the page has given the same point twice in a row; none when it never settles.
  std::optional<shell::Position> screen_point(::Window window, const std::string& label,
                                              const std::string& script) {
    Json point, before;
    const bool steady = eventually(
        [&] {
          before = std::exchange(point, page(label, script));
          return point.is_object() && point == before;
        },
        30s, 100ms);
    if (!steady) return std::nullopt;
    const auto origin = x_.position(window);
    return shell::Position{origin.x + point["x"].get<int>(), origin.y + point["y"].get<int>()};
  }

  // A left click with the X pointer on the middle of `element` (a page expression), as a person
  // clicks: the window's place on the screen plus the element's place in the page, once that
  // place has stayed put for a moment. The pointer then leaves the window.
  ::testing::AssertionResult click(::Window window, const std::string& label,
                                   const std::string& element) {
    const auto at = screen_point(window, label, "return middleOf(" + element + ");");
    if (!at) return ::testing::AssertionFailure() << "no " << element << " to click";
    x_.pointer_to(at->x, at->y);
    x_.button(true);
    x_.button(false);
    const int screen = DefaultScreen(x_.display());
    x_.pointer_to(DisplayWidth(x_.display(), screen) - 1, DisplayHeight(x_.display(), screen) - 1);
    return ::testing::AssertionSuccess();
  }

  std::filesystem::path position_file() const {
    return data_dir_ / "com.halvet.lirra" / "overlay-pos.txt";
  }
  std::filesystem::path models_dir() const { return data_dir_ / "com.halvet.lirra" / "models"; }

  testing::XvfbServer xvfb_;
  ModelRepository repository_;
  testing::TempDir home_;
  std::filesystem::path run_dir_ = home_.path() / "run";
  std::filesystem::path data_dir_ = home_.path() / "data";
  std::filesystem::path socket_ = run_dir_ / "automation.sock";
  testing::TempDir program_folder_;
  std::filesystem::path program_dir_ = program_folder_.path();
  std::filesystem::path program_ = program_dir_ / "halvet-lirra";
  std::filesystem::path server_ = program_dir_ / "resources" / "whisper-bin" / "whisper-server";
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv data_env_{"XDG_DATA_HOME", data_dir_.string()};
  testing::ScopedEnv run_env_{"XDG_RUNTIME_DIR", run_dir_.string()};
  testing::ScopedEnv socket_env_{"LIRRA_AUTOMATION_SOCKET", socket_.string()};
  testing::ScopedEnv repository_env_{"LIRRA_MODEL_REPOSITORY", repository_.address()};
  testing::ScopedEnv bridge_env_{"NO_AT_BRIDGE", "1"};
  // In the sanitizer build the program's own leak report would end it with another exit code; the
  // leaks of a whole WebKit program are the libraries' (the unit tests check our code for leaks).
  testing::ScopedEnv asan_env_{"ASAN_OPTIONS", "detect_leaks=0"};
  testing::XInspector x_;
  std::optional<Process> program_process_;
  bool own_process_group_ = false;  // set before start(): the program leads a group of its own
  std::optional<AutomationClient> client_;
  std::chrono::steady_clock::time_point started_at_;
};

}  // namespace lirra::e2e
