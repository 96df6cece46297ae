#pragma once

// What the figures (figures.cpp) measure the program with: its processes and what /proc says of
// them, the X display, the automation socket, and the world the program runs in (a session bus,
// a home folder with a model, the bench speech server). Nothing here knows a figure.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "session_bus.h"
#include "test_support.h"

namespace lirra::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using lirra::testing::eventually;
using lirra::testing::ScopedEnv;
using lirra::testing::SessionBus;
using lirra::testing::TempDir;

inline constexpr const char* kPillTitle = "Halvet Lirra — Status";
inline constexpr const char* kDashboardTitle = "Halvet Lirra";
inline constexpr double kMiB = 1024.0 * 1024.0;

// Set by SIGINT and SIGTERM: every wait ends early, and the programs and servers are ended.
inline volatile std::sig_atomic_t interrupted = 0;

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

inline void pause_for(Clock::duration length) {
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    if (interrupted) throw Interrupted();
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
  }
}

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- processes and what /proc says of them

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One process or thread from its stat file.
struct TaskStat {
  pid_t ppid = 0;
  std::string name;
  long long ticks = 0;  // user + system time
};

inline std::optional<TaskStat> task_stat(const std::filesystem::path& stat_file) {
  const std::string text = read_text(stat_file);
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  TaskStat stat;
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

inline std::filesystem::path proc_dir(pid_t pid) { return "/proc/" + std::to_string(pid); }

inline std::optional<TaskStat> proc_stat(pid_t pid) { return task_stat(proc_dir(pid) / "stat"); }

// A number from a status file ("VmRSS:", "voluntary_ctxt_switches:"); 0 when it is not there.
inline long long status_number(const std::filesystem::path& status_file, const std::string& key) {
  std::ifstream in(status_file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

inline long long pss_kib(pid_t pid) { return status_number(proc_dir(pid) / "smaps_rollup", "Pss"); }

// The memory this process has written and no other process shares: unlike its PSS (and its
// clean private pages, library pages that no other process maps at the moment), it does not
// change with what other processes of the machine map.
inline long long private_kib(pid_t pid) {
  return status_number(proc_dir(pid) / "smaps_rollup", "Private_Dirty");
}

inline std::vector<pid_t> descendants(pid_t root) {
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
inline std::vector<pid_t> program_processes(pid_t program) {
  std::vector<pid_t> out{program};
  for (const pid_t pid : descendants(program)) {
    const auto stat = proc_stat(pid);
    if (stat && stat->name.rfind("WebKit", 0) == 0) out.push_back(pid);
  }
  return out;
}

// What one thread has used so far: CPU ticks and the times it went to sleep of its own accord
// (each one a wake-up later), which the machine's load does not change.
struct ThreadUse {
  std::string process;  // "name[pid]"
  std::string name;     // the thread's own name
  long long ticks = 0;
  long long wakeups = 0;
};

inline std::map<pid_t, ThreadUse> thread_use(const std::vector<pid_t>& processes) {
  std::map<pid_t, ThreadUse> out;
  for (const pid_t pid : processes) {
    const auto process = proc_stat(pid);
    if (!process) continue;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc_dir(pid) / "task", error)) {
      const auto stat = task_stat(task.path() / "stat");
      if (!stat) continue;
      out[std::stoi(task.path().filename().string())] = {
          process->name + "[" + std::to_string(pid) + "]", stat->name, stat->ticks,
          status_number(task.path() / "status", "voluntary_ctxt_switches")};
    }
  }
  return out;
}

// A started program, ended with everything it started unless it has already exited.
class Running {
 public:
  explicit Running(const std::filesystem::path& program) : program_({program.string()}) {}
  ~Running() { end(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return program_.pid(); }
  // Kills it with every process it started, and waits until those are gone and the runtime lock's
  // and the server's ports are free for the next start.
  void end() {
    if (program_.ended()) return;
    const auto children = descendants(program_.pid());
    program_.end();
    for (const pid_t child : children) ::kill(child, SIGKILL);
    eventually(
        [&] {
          return std::none_of(children.begin(), children.end(),
                              [](pid_t pid) { return std::filesystem::exists(proc_dir(pid)); });
        },
        10s);
    eventually(
        [] { return lirra::testing::port_is_free(5292) && lirra::testing::port_is_free(5293); },
        10s);
  }
  // True once it has exited by itself within the patience.
  bool wait_exit(std::chrono::milliseconds patience) {
    program_.wait(patience);
    return program_.ended();
  }

 private:
  lirra::testing::ChildProcess program_;
};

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
  Json status() { return invoke("status")["ok"]; }
  bool wait_for_status(const std::function<bool(const Json&)>& wanted) {
    return eventually([&] { return wanted(status()); }, 60s, 100ms);
  }

 private:
  int fd_;
  int next_id_ = 0;
  std::string buffer_;
};

// ---- the world the program runs in

inline std::filesystem::path make_private(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  return folder;
}

inline Clock::time_point from_ns(long long ns) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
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

  // When each transcription request began to reach the speech server.
  std::vector<long long> request_starts() const {
    std::vector<long long> out;
    std::ifstream in(requests);
    for (long long ns = 0, bytes = 0; in >> ns >> bytes;) out.push_back(ns);
    return out;
  }
};

// The build with the automation socket, started in a home of its own and listening.
class AutomatedProgram {
 public:
  AutomatedProgram(const std::filesystem::path& program, const std::filesystem::path& speech_server)
      : home_(program, speech_server), running_(home_.executable()) {
    if (!eventually([&] { return std::filesystem::exists(home_.socket); }, 30s)) {
      throw std::runtime_error("no automation socket");
    }
    automation_.emplace(home_.socket);
    if (!automation_->wait_for_status(listening)) {
      throw std::runtime_error("the program did not start listening");
    }
  }
  ~AutomatedProgram() {
    if (automation_) automation_->request({{"tray_menu", "quit"}});
    running_.wait_exit(30s);
  }
  AutomatedProgram(const AutomatedProgram&) = delete;
  AutomatedProgram& operator=(const AutomatedProgram&) = delete;

  static bool listening(const Json& status) {
    return status.is_object() && status.value("armed", false);
  }

  pid_t pid() const { return running_.pid(); }
  Automation& automation() { return *automation_; }
  const Home& home() const { return home_; }

 private:
  Home home_;
  Running running_;
  std::optional<Automation> automation_;
};

}  // namespace lirra::bench
