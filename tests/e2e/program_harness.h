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
// empty, and the model repository (repository_, a local server, never the internet) answers
// "small.en" with a download that reaches 42 % and then goes on a byte at a time. The launch
// routine of the dashboard therefore downloads "small.en", keeps the dashboard hidden and does
// nothing more. The toolkit in tests/support holds the pieces: the automation client, the child
// processes, the model repository, Xvfb and the X inspector.
//
// Include it after GoogleTest: Xlib defines macros (None, Bool, Status) that clash with its names.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "automation_client.h"
#include "child_process.h"
#include "model_repository.h"
#include "test_support.h"
#include "util/json.h"
#include "x_inspector.h"
#include "xvfb_server.h"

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

// A settings change made the way the dashboard makes one: the record stored, then pushed. A
// script for `page("main", …)` that returns true.
inline std::string change_settings_script(const Json& changes) {
  return R"js(
const bridge = window.__LIRRA__;
const record = { ...(await bridge.invoke("get_config", {})), ...)js" +
         changes.dump() + R"js( };
localStorage.setItem("halvet-lirra-config", JSON.stringify(record));
await bridge.invoke("set_config", { config: record });
return true;
)js";
}

inline constexpr const char* kPillTitle = "Halvet Lirra — Status";
inline constexpr const char* kDashboardTitle = "Halvet Lirra";

using testing::AutomationClient;
using testing::ModelRepository;

// A process started with the environment of the test (testing::ChildProcess): a path, or a
// program found on PATH. With `output`, its standard output and error go to that file. With
// `own_group` it leads a process group of its own, as a shell with job control starts a command.
class Process : public testing::ChildProcess {
 public:
  explicit Process(std::vector<std::string> argv, const std::filesystem::path& output = {},
                   bool own_group = false)
      : ChildProcess(std::move(argv),
                     {.output = output, .errors = output, .own_group = own_group}) {}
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
// `read()` run with the page counting itself shown: the dashboard renders nothing while its
// window is hidden, so a script in a hidden page lets it render what it has, as a window shown
// would, and hides it again. The window itself stays as it is.
const readShown = async (read) => {
  if (document.visibilityState !== "hidden") return read();
  const tell = () => document.dispatchEvent(new Event("visibilitychange"));
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
  tell();
  await later();
  try {
    return await read();
  } finally {
    delete document.visibilityState;
    tell();
  }
};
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
    wait_for_pages();
  }

  // Waits until both pages, the program's own, have rendered their content.
  void wait_for_pages() {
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
  // in the page of the window `label`, run as if the page were shown (`readShown`); null when it
  // threw, which is printed.
  Json page(const std::string& label, const std::string& script) {
    const Json answer = client_->eval(
        label, std::string(kPagePrelude) + "return readShown(async () => {\n" + script + "\n});");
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

  // The back end's status and settings, as the pages get them.
  Json status() { return client_->status(); }
  Json config() { return client_->config(); }

  // The launch routine of the dashboard has started dictation.
  void wait_until_dictating() {
    Json seen;
    EXPECT_TRUE(eventually([&] {
      seen = status();
      return seen.value("armed", false) && seen.value("engineRunning", false);
    })) << seen.dump();
  }

  // The lines of the dashboard's activity list that start with `start`.
  std::vector<std::string> lines_starting(const std::string& start) {
    std::vector<std::string> found;
    const Json lines = page("main", kActivity);
    if (!lines.is_array()) return found;
    for (const auto& line : lines) {
      if (line.is_string() && line.get<std::string>().starts_with(start)) {
        found.push_back(line.get<std::string>());
      }
    }
    return found;
  }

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
