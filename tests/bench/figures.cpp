// The program's figures (tests/bench/figures.sh): the real program under a private Xvfb and a
// private PulseAudio server whose microphone hears a quiet room in real time, measured from
// outside, each figure beside its goal. Nothing here is asserted; the table is printed.
//
//   bench-figures --program <halvet-lirra> --automation-program <halvet-lirra-automation>
//                 --speech-server <bench-speech-server> [--seconds N] [--phrases N] [--starts N]
//
// - exec -> pill mapped: the release program started N times (after one start that warms the
//   file cache), from just before the exec to the pill's MapNotify on the root window;
// - memory and CPU while listening: the release program as a user starts it on a normal day
//   (a model is there, so the dashboard's launch routine starts dictation by itself), with the
//   pill showing; CPU over N seconds of the program and its WebKit processes together, counted
//   from /proc/<pid>/stat; memory at the end of that window, VmRSS of the program and PSS
//   (/proc/<pid>/smaps_rollup) of the program and its WebKit processes;
// - CPU while listening is off: the build with the automation socket, after `stop_listening`;
// - release -> request start: the same build, listening; a phrase held with `ptt_set` and let
//   go, from just before the release's request is sent on the socket to the first bytes of the
//   transcription request at the speech server; then the same with the hotkey (F4, push-to-talk)
//   pressed and released through XTest, from just before the release is sent to the X server.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pulse_server.h"
#include "test_support.h"
#include "xvfb_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using lirra::testing::eventually;
using lirra::testing::ScopedEnv;
using lirra::testing::TempDir;

constexpr const char* kPillTitle = "Halvet Lirra — Status";
constexpr double kFragmentMs = 10.0;  // what the program asks PulseAudio for
constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  std::filesystem::path program, automation_program, speech_server;
  int seconds = 60;
  int phrases = 20;
  int starts = 5;
  std::string only;  // a comma-separated subset of: startup, listening, automation
  bool wants(const std::string& part) const {
    return only.empty() || ("," + only + ",").find("," + part + ",") != std::string::npos;
  }
};

// Set by SIGINT and SIGTERM: every wait ends early, and the programs and servers are ended.
volatile std::sig_atomic_t interrupted = 0;

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

void pause_for(Clock::duration length) {
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    if (interrupted) throw Interrupted();
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
  }
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- processes

pid_t spawn(const std::filesystem::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start " + path);
  }
  return pid;
}

struct ProcStat {
  pid_t ppid = 0;
  std::string name;
  long long ticks = 0;  // user + system time
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // After the name: state(3) ppid(4) ... utime(14) stime(15), counted from 1 with pid and name.
  if (values.size() < 13) return std::nullopt;
  stat.ppid = std::stoi(values[1]);
  stat.ticks = std::stoll(values[11]) + std::stoll(values[12]);
  return stat;
}

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (const auto stat = proc_stat(std::stoi(name))) parent[std::stoi(name)] = stat->ppid;
  }
  std::vector<pid_t> out;
  std::set<pid_t> seen{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (seen.count(ppid) && !seen.count(pid)) {
        seen.insert(pid);
        out.push_back(pid);
        grew = true;
      }
    }
  }
  return out;
}

// The program and the WebKit processes it started (not the speech server).
std::vector<pid_t> program_processes(pid_t program) {
  std::vector<pid_t> out{program};
  for (const pid_t pid : descendants(program)) {
    const auto stat = proc_stat(pid);
    if (stat && stat->name.rfind("WebKit", 0) == 0) out.push_back(pid);
  }
  return out;
}

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

void end_tree(pid_t program) {
  const auto children = descendants(program);
  ::kill(program, SIGKILL);
  for (const pid_t child : children) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(program, &status, 0);
  eventually(
      [&] {
        return std::none_of(children.begin(), children.end(), [](pid_t pid) {
          return std::filesystem::exists("/proc/" + std::to_string(pid));
        });
      },
      10s);
  // The runtime lock and the server's port are free before the next start.
  eventually(
      [] { return lirra::testing::port_is_free(5292) && lirra::testing::port_is_free(5293); }, 10s);
}

// A started program, ended with everything it started unless it has already exited.
class Running {
 public:
  explicit Running(const std::filesystem::path& program) : pid_(spawn(program)) {}
  ~Running() { end(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ > 0) end_tree(pid_);
    pid_ = -1;
  }
  // True once it has exited by itself within the patience.
  bool wait_exit(std::chrono::milliseconds patience) {
    const bool exited = eventually(
        [&] {
          int status = 0;
          return ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
        patience);
    if (exited) pid_ = -1;
    return exited;
  }

 private:
  pid_t pid_;
};

// CPU time of a set of processes over a window, in per cent of one core, with each process's part.
struct CpuShare {
  double total = 0;
  std::vector<std::pair<std::string, double>> parts;
};

CpuShare measure_cpu(const std::function<std::vector<pid_t>()>& processes,
                     std::chrono::seconds window) {
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::map<pid_t, ProcStat> before;
  for (const pid_t pid : processes()) {
    if (auto stat = proc_stat(pid)) before[pid] = *stat;
  }
  const auto began = Clock::now();
  pause_for(window);
  const double seconds = ms_between(began, Clock::now()) / 1000.0;
  CpuShare share;
  for (const pid_t pid : processes()) {
    const auto now = proc_stat(pid);
    if (!now) continue;
    const long long from = before.count(pid) ? before[pid].ticks : 0;
    const double percent = 100.0 * static_cast<double>(now->ticks - from) * tick / seconds;
    share.total += percent;
    share.parts.emplace_back(now->name + "[" + std::to_string(pid) + "]", percent);
  }
  return share;
}

// ---- X

class MapWatch {
 public:
  MapWatch() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("cannot open the X display");
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~MapWatch() { XCloseDisplay(display_); }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  // When a top-level window titled `title` was mapped, as its MapNotify arrived.
  std::optional<Clock::time_point> wait_mapped(const std::string& title,
                                               std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        const auto at = Clock::now();
        if (event.type == MapNotify && name_of(event.xmap.window) == title) return at;
      }
      pollfd waiter{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&waiter, 1, 50);
    }
    return std::nullopt;
  }

 private:
  std::string name_of(::Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    std::string out;
    if (XGetWindowProperty(display_, window, name, 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  Display* display_;
};

class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("cannot open the X display");
  }
  ~Keyboard() { XCloseDisplay(display_); }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// ---- the automation socket: one JSON request per line, answers by id

class Automation {
 public:
  explicit Automation(const std::filesystem::path& path)
      : fd_(lirra::testing::connect_unix_socket(path)) {}
  ~Automation() { ::close(fd_); }
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  Json request(Json message) {
    message["id"] = ++next_id_;
    const std::string line = message.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return Json();
    }
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end == std::string::npos) {
        char chunk[4096];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return Json();
        buffer_.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      Json answer = Json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (answer.is_object() && answer.value("id", -1) == next_id_) return answer;
    }
  }
  Json invoke(const std::string& command, Json args = Json::object()) {
    return request({{"invoke", command}, {"args", std::move(args)}});
  }

 private:
  int fd_;
  int next_id_ = 0;
  std::string buffer_;
};

// ---- the world the program runs in

// A session bus, as every desktop has: without one, GLib starts dbus-launch for each process
// that WebKit spawns, which is not what a user's start-up costs.
class SessionBus {
 public:
  SessionBus() {
    const std::string address = "unix:path=" + (dir_.path() / "bus").string();
    std::string config = "--session", nofork = "--nofork", nopid = "--nopidfile",
                at = "--address=" + address;
    char* argv[] = {const_cast<char*>("dbus-daemon"),
                    config.data(),
                    nofork.data(),
                    nopid.data(),
                    at.data(),
                    nullptr};
    if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start dbus-daemon");
    }
    if (!eventually([&] { return std::filesystem::exists(dir_.path() / "bus"); }, 10s)) {
      throw std::runtime_error("dbus-daemon made no socket");
    }
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
  }
  ~SessionBus() {
    env_.reset();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<ScopedEnv> env_;
};

std::filesystem::path make_private(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  return folder;
}

struct Home {
  TempDir dir;
  std::filesystem::path program_dir = dir.path() / "program";
  std::filesystem::path data = dir.path() / "data";
  std::filesystem::path socket = dir.path() / "automation.sock";
  std::filesystem::path requests = dir.path() / "requests.log";
  std::filesystem::path run = make_private(dir.path() / "run");
  ScopedEnv home{"HOME", dir.path().string()};
  // PulseAudio's own variables (PULSE_SERVER and the rest) still name the private server.
  ScopedEnv run_env{"XDG_RUNTIME_DIR", run.string()};
  ScopedEnv data_env{"XDG_DATA_HOME", data.string()};
  ScopedEnv cache_env{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv socket_env{"LIRRA_AUTOMATION_SOCKET", socket.string()};
  ScopedEnv requests_env{"LIRRA_BENCH_REQUEST_LOG", requests.string()};
  // No model download ever leaves the machine.
  ScopedEnv repository_env{"LIRRA_MODEL_REPOSITORY", "http://127.0.0.1:9"};

  // The program beside its speech server, and a downloaded model: a day like any other.
  Home(const std::filesystem::path& program, const std::filesystem::path& speech_server) {
    const auto bin = program_dir / "resources" / "whisper-bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(program, program_dir / "halvet-lirra");
    std::filesystem::copy_file(speech_server, bin / "whisper-server");
    const auto models = data / "com.halvet.lirra" / "models";
    std::filesystem::create_directories(models);
    std::ofstream(models / "ggml-small.en.bin") << "model";
  }
  std::filesystem::path executable() const { return program_dir / "halvet-lirra"; }

  std::vector<long long> request_starts() const {
    std::vector<long long> out;
    std::ifstream in(requests);
    for (long long ns = 0, bytes = 0; in >> ns >> bytes;) out.push_back(ns);
    return out;
  }
};

Clock::time_point from_ns(long long ns) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Room noise at about -66 dBFS: the level events carry small, changing values, as they do from
// a real microphone in a quiet room.
std::vector<std::int16_t> quiet_room(std::chrono::seconds length) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 16.0);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(length.count()) *
                                    lirra::testing::kMicRate);
  for (auto& sample : samples) sample = static_cast<std::int16_t>(noise(random));
  return samples;
}

struct Stats {
  double median = 0, max = 0, min = 0;
};
Stats stats_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.back(), values.front()};
}

struct Row {
  std::string figure, measured, goal;
  double ratio;
  std::string note;
};

void print_table(const std::vector<Row>& rows) {
  std::printf("\n%-58s %14s %12s %7s\n", "figure", "measured", "goal", "ratio");
  for (const auto& row : rows) {
    std::printf("%-58s %14s %12s %7.2f%s\n", row.figure.c_str(), row.measured.c_str(),
                row.goal.c_str(), row.ratio, row.ratio <= 1.0 ? "" : "  (over)");
    if (!row.note.empty()) std::printf("    %s\n", row.note.c_str());
  }
}

std::string fixed(double value, const char* unit, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

std::string parts_text(const CpuShare& share) {
  std::string out;
  for (const auto& [name, percent] : share.parts) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.2f %%", out.empty() ? "" : ", ", name.c_str(),
                  percent);
    out += part;
  }
  return out;
}

bool wait_for_status(Automation& automation, const std::function<bool(const Json&)>& wanted) {
  return eventually([&] { return wanted(automation.invoke("status")["ok"]); }, 60s, 100ms);
}

// ---- the figures

void startup_figure(const Options& options, std::vector<Row>& rows) {
  std::vector<double> times;
  for (int run = 0; run <= options.starts; ++run) {
    Home home(options.program, options.speech_server);
    MapWatch watch;
    const auto began = Clock::now();
    if (std::getenv("LIRRA_TRACE")) {
      std::fprintf(stderr, "[mark] %lld exec\n",
                   static_cast<long long>(began.time_since_epoch().count()));
    }
    Running program(home.executable());
    const auto mapped = watch.wait_mapped(kPillTitle, 30s);
    if (std::getenv("LIRRA_TRACE") && mapped) {
      std::fprintf(stderr, "[mark] %lld mapped\n",
                   static_cast<long long>(mapped->time_since_epoch().count()));
    }
    program.end();
    if (!mapped) throw std::runtime_error("the pill was not mapped within 30 s");
    if (run > 0) times.push_back(ms_between(began, *mapped));  // the first one warms the cache
    std::fprintf(stderr, "  start %d: %.0f ms%s\n", run, ms_between(began, *mapped),
                 run == 0 ? " (warm-up, not counted)" : "");
  }
  const Stats s = stats_of(times);
  char note[160];
  std::snprintf(note, sizeof note, "median of %zu starts after a warm-up; min %.0f ms, max %.0f ms",
                times.size(), s.min, s.max);
  rows.push_back(
      {"exec -> pill mapped", fixed(s.median, "ms", 0), "400 ms", s.median / 400.0, note});
}

void listening_figures(const Options& options, lirra::testing::PulseServer& pulse,
                       std::vector<Row>& rows) {
  Home home(options.program, options.speech_server);
  MapWatch watch;
  Running running(home.executable());
  const pid_t program = running.pid();
  if (!watch.wait_mapped(kPillTitle, 30s)) throw std::runtime_error("no pill");
  // The launch routine has started dictation once the program records from the microphone.
  if (!pulse.wait_for_recording_client(lirra::testing::kMic, 60s)) {
    throw std::runtime_error("the program did not start listening");
  }
  pause_for(10s);  // the pill's intro and the pages' start are over
  const auto share = measure_cpu([&] { return program_processes(program); },
                                 std::chrono::seconds(options.seconds));
  const double rss = static_cast<double>(status_kib(program, "VmRSS"));
  double pss = 0;
  std::string pss_parts;
  for (const pid_t pid : program_processes(program)) {
    const double part = static_cast<double>(pss_kib(pid));
    pss += part;
    char text[96];
    std::snprintf(text, sizeof text, "%s%s[%d] %.0f MiB", pss_parts.empty() ? "" : ", ",
                  proc_stat(pid) ? proc_stat(pid)->name.c_str() : "?", pid, part / 1024.0);
    pss_parts += text;
  }
  running.end();

  rows.push_back({"CPU, listening in silence, pill showing (program + web)",
                  fixed(share.total, "%", 2), "1 %", share.total / 1.0, parts_text(share)});
  rows.push_back({"memory: program resident (VmRSS)", fixed(rss * 1024 / kMiB, "MiB", 0), "100 MiB",
                  rss * 1024 / kMiB / 100.0, ""});
  rows.push_back({"memory: program + web processes (PSS)", fixed(pss * 1024 / kMiB, "MiB", 0),
                  "250 MiB", pss * 1024 / kMiB / 250.0, pss_parts});
}

void automation_figures(const Options& options, lirra::testing::PulseServer& pulse,
                        std::vector<Row>& rows) {
  Home home(options.automation_program, options.speech_server);
  Running running(home.executable());
  const pid_t program = running.pid();
  if (!eventually([&] { return std::filesystem::exists(home.socket); }, 30s)) {
    throw std::runtime_error("no automation socket");
  }
  Automation automation(home.socket);
  const auto listening = [](const Json& s) { return s.is_object() && s.value("armed", false); };
  if (!wait_for_status(automation, listening)) {
    std::string pages;
    for (const char* label : {"main", "overlay"}) {
      pages += std::string(" ") + label + ": " +
               automation
                   .request({{"eval", label},
                             {"script",
                              "return JSON.stringify([location.href, document.body ? "
                              "document.body.innerText.slice(0, 300) : null]);"}})
                   .dump();
    }
    throw std::runtime_error("the program did not start listening;" + pages);
  }
  (void)pulse;

  if (std::getenv("LIRRA_FIGURES_PAGE_COST")) {
    // The pages render a level in a microtask after the event, as each event comes in an
    // evaluation of its own; the pause after each one lets that render count.
    for (const char* label : {"main", "overlay"}) {
      const Json cost = automation.request(
          {{"eval", label},
           {"script",
            "const t = performance.now(); for (let i = 0; i < 200; i++) { "
            "window.__LIRRA_EVENT__('lirra://level', String(0.001 + Math.random() * 0.01)); "
            "await null; } return (performance.now() - t) / 200;"}});
      std::fprintf(stderr, "  %s: %s ms of script per level event\n", label, cost.dump().c_str());
    }
  }
  // Listening off: the speech server still runs, the pill shows "Ready" with resting bars.
  automation.invoke("stop_listening");
  pause_for(10s);
  const auto off = measure_cpu([&] { return program_processes(program); },
                               std::chrono::seconds(options.seconds));
  rows.push_back({"CPU, listening off, pill showing (program + web)", fixed(off.total, "%", 2),
                  "0.3 %", off.total / 0.3, parts_text(off)});

  automation.invoke("start_listening");
  if (!wait_for_status(automation, listening)) throw std::runtime_error("no listening");
  pause_for(2s);

  std::mt19937 random(11);
  std::uniform_int_distribution<int> jitter_us(0, 10'000);  // any phase against the fragments
  const auto phrase = [&](const std::function<void(bool)>& hold) -> std::optional<double> {
    const std::size_t before = home.request_starts().size();
    hold(true);
    std::this_thread::sleep_for(400ms + std::chrono::microseconds(jitter_us(random)));
    const auto released = Clock::now();
    hold(false);
    std::vector<long long> starts;
    if (!eventually([&] { return (starts = home.request_starts()).size() > before; }, 10s, 1ms)) {
      const Json log = automation.request(
          {{"eval", "main"},
           {"script",
            "return [...document.querySelectorAll('ul.activity li')].map((l) => l.textContent);"}});
      std::fprintf(stderr, "  a phrase reached no speech server within 10 s; activity: %s\n",
                   log.dump().c_str());
      return std::nullopt;
    }
    // The transcript is delivered (a paste waits 90 ms) before the next phrase.
    pause_for(600ms);
    return ms_between(released, from_ns(starts[before]));
  };

  std::vector<double> by_command;
  for (int i = 0; i < options.phrases; ++i) {
    if (auto ms = phrase([&](bool on) { automation.invoke("ptt_set", {{"active", on}}); })) {
      by_command.push_back(*ms);
    }
  }
  const Stats c = stats_of(by_command);
  const double goal = kFragmentMs + 5.0;
  char note[200];
  std::snprintf(note, sizeof note,
                "%zu phrases released with ptt_set; median %.1f ms, min %.1f ms; goal = one "
                "%.0f ms fragment + 5 ms",
                by_command.size(), c.median, c.min, kFragmentMs);
  rows.push_back({"release -> speech-server request start (max)", fixed(c.max, "ms"),
                  fixed(goal, "ms"), c.max / goal, note});

  // The hotkey itself, in push-to-talk mode.
  Json config = automation.invoke("get_config")["ok"];
  config["mode"] = "push_to_talk";
  automation.invoke("set_config", {{"config", config}});
  Keyboard keyboard;
  std::vector<double> by_key;
  for (int i = 0; i < std::max(1, options.phrases / 2); ++i) {
    if (auto ms = phrase([&](bool down) { keyboard.key(XK_F4, down); })) by_key.push_back(*ms);
  }
  const Stats k = stats_of(by_key);
  std::snprintf(note, sizeof note,
                "%zu phrases with F4 through XTest, push-to-talk; median %.1f ms, min %.1f ms",
                by_key.size(), k.median, k.min);
  rows.push_back({"key release (F4) -> speech-server request start (max)", fixed(k.max, "ms"),
                  fixed(goal, "ms"), k.max / goal, note});

  automation.request({{"tray_menu", "quit"}});
  running.wait_exit(30s);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--program")
      options.program = value;
    else if (flag == "--automation-program")
      options.automation_program = value;
    else if (flag == "--speech-server")
      options.speech_server = value;
    else if (flag == "--seconds")
      options.seconds = std::stoi(value);
    else if (flag == "--phrases")
      options.phrases = std::stoi(value);
    else if (flag == "--starts")
      options.starts = std::stoi(value);
    else if (flag == "--only")
      options.only = value;
    else {
      std::fprintf(stderr, "bench-figures: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (options.program.empty() || options.automation_program.empty() ||
      options.speech_server.empty()) {
    std::fprintf(stderr,
                 "usage: bench-figures --program P --automation-program A --speech-server S "
                 "[--seconds N] [--phrases N] [--starts N]\n");
    return 2;
  }
  std::signal(SIGINT, [](int) { interrupted = 1; });
  std::signal(SIGTERM, [](int) { interrupted = 1; });
  try {
    std::fprintf(stderr, "load average before: %s (%u cores)\n", load_average().c_str(),
                 std::thread::hardware_concurrency());
    ScopedEnv bridge("NO_AT_BRIDGE", "1");
    lirra::testing::XvfbServer xvfb;
    SessionBus bus;
    lirra::testing::PulseServer pulse;
    pulse.feed(quiet_room(std::chrono::seconds(20 * 60)));
    std::vector<Row> rows;
    if (options.wants("startup")) {
      std::fprintf(stderr, "exec -> pill mapped ...\n");
      startup_figure(options, rows);
    }
    if (options.wants("listening")) {
      std::fprintf(stderr, "listening: CPU over %d s, memory ...\n", options.seconds);
      listening_figures(options, pulse, rows);
    }
    if (options.wants("automation")) {
      std::fprintf(stderr, "listening off, then phrases ...\n");
      automation_figures(options, pulse, rows);
    }
    print_table(rows);
    std::printf("\nload average after: %s\n", load_average().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-figures: %s\n", error.what());
    return 1;
  }
  return 0;
}
